/*
 * Lets many readers or one writer hold the lock. mWritersWaiting counts writers between entering
 * acquireWriteLock and holding the lock. Readers block while it is non-zero, so a steady flow of
 * readers cannot starve a writer. A writer first waits for readers to drain and then for any
 * holding writer. A reader that asks again while a writer waits blocks forever, so ReadLock must
 * not be nested on one thread.
 */
#pragma once

// Writer-preferring reader/writer lock: a new reader waits while any writer
// holds or waits. Not recursive.

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace Orvesta::Utilities::BoostHelpers {

class ReadWriteMutex
{
public:
    ReadWriteMutex() = default;
    ReadWriteMutex(const ReadWriteMutex&) = delete;
    ReadWriteMutex& operator=(const ReadWriteMutex&) = delete;

    void acquireReadLock()
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        while (mWriterHolds || mWritersWaiting > 0)
            mNoWriter.wait(lock);
        ++mReaders;
    }
    void releaseReadLock()
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        // Only the last reader out wakes the waiting writers.
        if (--mReaders == 0)
            mNoReaders.notify_all();
    }
    void acquireWriteLock()
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        ++mWritersWaiting;
        while (mReaders > 0)
            mNoReaders.wait(lock);
        while (mWriterHolds)
            mNoWriter.wait(lock);
        while (mReaders > 0) // a reader may have slipped in between the two waits
            mNoReaders.wait(lock);
        --mWritersWaiting;
        mWriterHolds = true;
    }
    void releaseWriteLock()
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        mWriterHolds = false;
        // Wakes readers and writers alike. Readers keep waiting while another writer is still
        // counted as waiting.
        mNoWriter.notify_all();
    }

    // A snapshot: it may be stale as soon as the mutex is released.
    bool HasWaitingWriter() const
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        return mWritersWaiting > 0;
    }

private:
    mutable boost::mutex mMutex;
    unsigned mReaders = 0;
    unsigned mWritersWaiting = 0;
    bool mWriterHolds = false;
    boost::condition_variable mNoReaders;
    boost::condition_variable mNoWriter;
};

// Scoped holders.
class ReadLock
{
public:
    // Holds a reference, so the mutex must outlive the lock.
    explicit ReadLock(ReadWriteMutex& mutex) : mMutex(mutex) { mMutex.acquireReadLock(); }
    ~ReadLock() { mMutex.releaseReadLock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    ReadWriteMutex& mMutex;
};

class WriteLock
{
public:
    explicit WriteLock(ReadWriteMutex& mutex) : mMutex(mutex) { mMutex.acquireWriteLock(); }
    ~WriteLock() { mMutex.releaseWriteLock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    ReadWriteMutex& mMutex;
};

} // namespace Orvesta::Utilities::BoostHelpers
