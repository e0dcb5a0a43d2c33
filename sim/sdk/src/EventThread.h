#pragma once

// The SDK's own thread: runs posted work one piece at a time, in the order it
// was posted. Event handlers run here, never on the thread that called the SDK.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace qnd::sdksim {

class EventThread
{
public:
    EventThread() = default;
    ~EventThread() { stop(); }
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    // Starts the thread on first use.
    void post(std::function<void()> work);
    // Drops what has not run yet and joins. Not from the thread itself.
    void stop();
    bool onThread() const { return std::this_thread::get_id() == mThread.get_id(); }

private:
    void run();

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::function<void()>> mWork;
    std::thread mThread;
    bool mStopping = false;
};

} // namespace qnd::sdksim
