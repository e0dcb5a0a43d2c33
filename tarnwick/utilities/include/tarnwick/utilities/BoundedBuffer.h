#pragma once

// Blocking queue of fixed capacity. Once closed (its consumer stopped) it
// neither blocks nor queues: every waiting and later producer returns at once,
// so a stopped consumer can never hold up an event thread or an API caller.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include <cstddef>
#include <vector>

namespace Orvesta::Utilities::BoostHelpers {

template <class T> class BoundedBuffer
{
public:
    explicit BoundedBuffer(std::size_t capacity) : mStorage(capacity == 0 ? 1 : capacity) {}
    BoundedBuffer(const BoundedBuffer&) = delete;
    BoundedBuffer& operator=(const BoundedBuffer&) = delete;

    // Waits while full; false when the buffer was closed (nothing queued).
    bool Push(const T& entry)
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        while (mCount == mStorage.size() && !mClosed)
            mNotFull.wait(lock);
        if (mClosed)
            return false;
        mStorage[mWriteIndex] = entry;
        mWriteIndex = (mWriteIndex + 1) % mStorage.size();
        ++mCount;
        mNotEmpty.notify_one();
        return true;
    }

    // Queues only when there is room now.
    bool TryPush(const T& entry)
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        if (mClosed || mCount == mStorage.size())
            return false;
        mStorage[mWriteIndex] = entry;
        mWriteIndex = (mWriteIndex + 1) % mStorage.size();
        ++mCount;
        mNotEmpty.notify_one();
        return true;
    }

    T Pop()
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        while (mCount == 0)
            mNotEmpty.wait(lock);
        T entry = mStorage[mReadIndex];
        mReadIndex = (mReadIndex + 1) % mStorage.size();
        --mCount;
        mNotFull.notify_one();
        return entry;
    }

    // Drops every queued entry; the token is the next one out.
    void PushResetToken(const T& token)
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        mStorage[mReadIndex] = token;
        mWriteIndex = (mReadIndex + 1) % mStorage.size();
        mCount = 1;
        mNotEmpty.notify_one();
    }

    // The consumer is gone: wake every producer and queue nothing more.
    void Close()
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        mClosed = true;
        mNotFull.notify_all();
    }

    std::size_t Size() const
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        return mCount;
    }

private:
    mutable boost::mutex mMutex;
    std::vector<T> mStorage;
    std::size_t mReadIndex = 0;
    std::size_t mWriteIndex = 0;
    std::size_t mCount = 0;
    bool mClosed = false;
    boost::condition_variable mNotFull;
    boost::condition_variable mNotEmpty;
};

} // namespace Orvesta::Utilities::BoostHelpers
