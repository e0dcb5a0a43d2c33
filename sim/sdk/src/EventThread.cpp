/*
 * Runs posted work in order on a single lazily started thread. stop drops queued work, wakes and
 * joins the thread, then clears mStopping. A joined thread is no longer joinable, so the next post
 * starts a fresh one.
 */
#include "EventThread.h"

namespace qnd::sdksim {

void EventThread::post(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Work posted while a stop is in progress is dropped.
    if (mStopping)
        return;
    mWork.push_back(std::move(work));
    if (!mThread.joinable())
        mThread = std::thread([this] { run(); });
    mChanged.notify_one();
}

void EventThread::stop()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
        mWork.clear();
    }
    mChanged.notify_all();
    if (mThread.joinable() && !onThread())
        mThread.join();
    std::lock_guard<std::mutex> lock(mMutex);
    mStopping = false;
}

void EventThread::run()
{
    std::unique_lock<std::mutex> lock(mMutex);
    for (;;) {
        mChanged.wait(lock, [&] { return mStopping || !mWork.empty(); });
        if (mStopping)
            return;
        auto work = std::move(mWork.front());
        mWork.pop_front();
        // Work runs unlocked, so it can post more work without deadlocking on mMutex.
        lock.unlock();
        work();
        lock.lock();
    }
}

} // namespace qnd::sdksim
