#include "QuenraDevice/Networking/SocketData.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace Networking {

namespace {

// Storage a buffer keeps for its next bytes once drained; anything larger is given back.
constexpr std::size_t kKeptCapacity = 64 * 1024;

} // namespace

void SocketData::append(const void* bytes, std::size_t count)
{
    if (count == 0)
        return;
    // Reclaim the consumed front before growing, once it is at least half the storage.
    if (mStart > 0 && mStart >= mBytes.size() / 2) {
        mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<std::ptrdiff_t>(mStart));
        mStart = 0;
        if (mBytes.capacity() > kKeptCapacity && mBytes.capacity() / 4 > mBytes.size() + count)
            mBytes.shrink_to_fit();
    }
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    mBytes.insert(mBytes.end(), begin, begin + count);
}

void SocketData::takeAll(SocketData& other)
{
    if (empty()) {
        mBytes.swap(other.mBytes);
        std::swap(mStart, other.mStart);
    } else {
        append(other.readOnlyBytes(), other.length());
    }
    other.clear();
}

void SocketData::removeFirstBytes(std::size_t count)
{
    mStart += std::min(count, length());
    if (mStart == mBytes.size())
        clear();
}

void SocketData::clear()
{
    if (mBytes.capacity() > kKeptCapacity)
        std::vector<std::uint8_t>().swap(mBytes);
    else
        mBytes.clear();
    mStart = 0;
}

} // namespace Networking
