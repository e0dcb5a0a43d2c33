/*
 * Runs hot-plug notices and other posted tasks on one worker thread, in due-time order. All shared
 * state (the task queue keyed by due time and sequence, the subscribers, the running token and the
 * stop flag) sits under mMutex, and mChanged wakes both the worker and unsubscribers. notify
 * queues a deliver task; deliver calls each subscriber with the lock released; unsubscribe waits
 * until its callback is not running; flush waits until every task due by then has run.
 */
#include "qnd/usb/HotplugDispatcher.h"

#include <vector>

namespace qnd::usb {

// The worker starts at construction and runs until destruction.
HotplugDispatcher::HotplugDispatcher() : mThread([this] { run(); }) {}

HotplugDispatcher::~HotplugDispatcher()
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Set under the lock so the worker's wait sees it; from then on post drops new tasks and
        // run discards those still queued.
        mStopping = true;
    }
    mChanged.notify_all();
    if (mThread.joinable()) {
        // Joining from the thread itself would throw std::system_error.
        if (onDispatcherThread())
            mThread.detach(); // destroyed from its own callback: nothing left to wait for
        else
            mThread.join();
    }
}

int HotplugDispatcher::subscribe(HotplugCallback callback)
{
    // An empty callback is refused; tokens count up from 1.
    if (!callback)
        return kErrorInvalidParam;
    std::lock_guard<std::mutex> lock(mMutex);
    const int token = ++mNextToken;
    mSubscribers.emplace(token, std::move(callback));
    return token;
}

void HotplugDispatcher::unsubscribe(int token)
{
    std::unique_lock<std::mutex> lock(mMutex);
    // Erased first, so deliver's per-token lookup skips it from now on; on the worker thread the
    // wait is skipped because that thread is the one running callbacks.
    mSubscribers.erase(token);
    if (onDispatcherThread())
        return;
    mChanged.wait(lock, [&] { return mRunningToken != token; });
}

void HotplugDispatcher::notify(bool arrived, const DeviceInfo& device)
{
    // The task holds its own copy of the device, so the caller's DeviceInfo may go away at once.
    post([this, arrived, device] { deliver(arrived, device); });
}

void HotplugDispatcher::post(std::function<void()> task, std::chrono::milliseconds delay)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping)
            return;
        const auto due = std::chrono::steady_clock::now() + delay;
        // The sequence breaks ties between equal due times: two tasks due at the same instant with
        // sequences 5 and 6 run 5 first.
        mTasks.emplace(std::make_pair(due, mNextSequence++), std::move(task));
    }
    mChanged.notify_all();
}

// Returns once a marker task, keyed at now, has run, which is after every task due by then. It
// returns at once when stopping, or on the worker thread, which cannot wait for itself.
void HotplugDispatcher::flush()
{
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mStopping || onDispatcherThread())
            return;
        // Due now: after everything already due, before anything due later.
        mTasks.emplace(std::make_pair(std::chrono::steady_clock::now(), mNextSequence++), [&] {
            std::lock_guard<std::mutex> doneLock(doneMutex);
            done = true;
            doneChanged.notify_all();
        });
    }
    mChanged.notify_all();
    std::unique_lock<std::mutex> doneLock(doneMutex);
    doneChanged.wait(doneLock, [&] { return done; });
}

void HotplugDispatcher::run()
{
    // Tasks run with mMutex released, so a task may post, subscribe or unsubscribe. Each wake
    // re-checks from the top, as an earlier task may have arrived or the wait ended early.
    std::unique_lock<std::mutex> lock(mMutex);
    while (!mStopping) {
        if (mTasks.empty()) {
            mChanged.wait(lock);
            continue;
        }
        const auto first = mTasks.begin();
        if (first->first.first > std::chrono::steady_clock::now()) {
            mChanged.wait_until(lock, first->first.first);
            continue;
        }
        // Moved out before the erase, because erasing destroys the stored function.
        auto work = std::move(first->second);
        mTasks.erase(first);
        lock.unlock();
        work();
        lock.lock();
    }
    mTasks.clear();
}

// Tokens are snapshotted and then looked up one by one, so callbacks may subscribe or unsubscribe;
// a subscriber added during this delivery is not called for this notice.
void HotplugDispatcher::deliver(bool arrived, const DeviceInfo& device)
{
    std::vector<int> tokens;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& entry : mSubscribers)
            tokens.push_back(entry.first);
    }
    for (const int token : tokens) {
        HotplugCallback callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto found = mSubscribers.find(token);
            if (found == mSubscribers.end())
                continue; // unsubscribed meanwhile
            // Copied, so an unsubscribe that erases the entry does not destroy the function while
            // it runs.
            callback = found->second;
            mRunningToken = token;
        }
        callback(arrived, device);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRunningToken = 0;
        }
        // Wakes unsubscribers waiting for this token to stop running.
        mChanged.notify_all();
    }
}

} // namespace qnd::usb
