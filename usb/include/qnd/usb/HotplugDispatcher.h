#pragma once

// The hot-plug side of a Bus, shared by the back ends: keeps the subscribers
// and delivers notices to them in order on a thread of its own, so that no
// notice ever runs on a caller's thread or under a back end's lock.

#include "qnd/usb/Usb.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qnd::usb {

class HotplugDispatcher
{
public:
    HotplugDispatcher();
    // Stops the thread; notices and tasks not yet run are dropped.
    ~HotplugDispatcher();
    HotplugDispatcher(const HotplugDispatcher&) = delete;
    HotplugDispatcher& operator=(const HotplugDispatcher&) = delete;

    int subscribe(HotplugCallback callback);
    // No callback runs after this returns, except the one that calls it.
    void unsubscribe(int token);

    // Queues a notice for every subscriber.
    void notify(bool arrived, const DeviceInfo& device);
    // Runs `task` on the dispatcher's thread after `delay`, in order with the
    // notices (tasks due at the same time run in the order they were posted).
    void post(std::function<void()> task, std::chrono::milliseconds delay = std::chrono::milliseconds(0));
    // Returns once everything due by now has run. Does nothing on the
    // dispatcher's thread; not to be called while the dispatcher is destroyed.
    void flush();
    bool onDispatcherThread() const { return std::this_thread::get_id() == mThread.get_id(); }

private:
    struct Task
    {
        std::chrono::steady_clock::time_point due;
        std::uint64_t sequence;
        std::function<void()> work;
    };

    void run();
    void deliver(bool arrived, const DeviceInfo& device);

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::multimap<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>, std::function<void()>>
        mTasks;
    std::uint64_t mNextSequence = 0;
    std::map<int, HotplugCallback> mSubscribers;
    int mNextToken = 0;
    int mRunningToken = 0;
    bool mStopping = false;
    std::thread mThread;
};

} // namespace qnd::usb
