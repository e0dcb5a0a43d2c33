#include "WarmStorage.h"

#include "QuenraDevice/Networking/SocketData.h"

std::shared_ptr<std::uint8_t> WarmStorage::take(std::size_t size, QuenraDevice::SteadyClock::TimePoint now)
{
    mLastTaken = now;
    const bool fits = size <= mSize && Networking::SocketData::FillsStorage(size, mSize);
    if (!mBlock || mBlock.use_count() != 1 || !fits) {
        // Let go first: a block still held goes once its last reader has its bytes.
        mBlock.reset();
        // Mapped by itself whatever its size, so that what it takes is known as its bytes come.
        mBlock = Networking::SocketData::NewMappedStorage(size);
        mSize = size;
    }
    return mBlock;
}

bool WarmStorage::trimIfIdle(QuenraDevice::SteadyClock::TimePoint now)
{
    if (mBlock && now - mLastTaken >= kIdle)
        mBlock.reset();
    return !mBlock;
}
