#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace QuenraDevice {

class DevicePlugin;

// One worker thread of a device class (a scan, a long measurement) that the main loop
// can cancel and wait for. The work checks cancelled() between its SDK calls and hands
// its results to the main loop with report(), which never waits: so the main loop may
// wait for the worker (join) while the worker still has reports to make. join() must not
// be called while the calling thread holds the device mutex, since the work takes it for
// its SDK calls; that wait is refused with a fatal assertion where it starts.
//
// The worker never joins itself: when the plug-in's last reference goes on the worker's
// own thread (the worker is destroyed there), the thread is let go and ends on its own.
class DevicePluginWorker
{
public:
    // What a worker whose work threw is told on the main loop: the exception's text.
    using Failure = std::function<void(const std::string& what)>;

    explicit DevicePluginWorker(DevicePlugin& plugin);
    // Cancels and joins (lets go of the thread when it is the calling one).
    ~DevicePluginWorker();
    DevicePluginWorker(const DevicePluginWorker&) = delete;
    DevicePluginWorker& operator=(const DevicePluginWorker&) = delete;

    // Starts `work` on a new thread with the cancel flag cleared. False, and nothing
    // started, while earlier work still runs or when no thread can be made. When the work
    // throws, the exception is logged and `failed` (when given) runs on the main loop with
    // its text, so that the device class answers its client and clears its state.
    bool start(std::function<void(DevicePluginWorker&)> work, Failure failed = nullptr);
    // From any thread: the work sees it at its next cancelled().
    void cancel();
    bool cancelled() const;
    // True from start until the work has returned.
    bool running() const;
    // True on the worker's own thread while its work runs.
    bool onWorkerThread() const;
    // Waits until the work has returned (at once when none runs, or on the worker itself).
    void join();
    void cancelAndJoin();
    // From the work: `report` runs later on the main loop, with the plug-in kept alive
    // until it has; the worker does not wait for it.
    void report(std::function<void()> report);

private:
    // What the thread itself touches: it outlives a worker destroyed on its own thread.
    struct State
    {
        std::atomic<bool> cancelled{false};
        std::atomic<bool> running{false};
        std::atomic<std::thread::id> thread{};
    };

    DevicePlugin& mPlugin;
    std::mutex mThreadMutex; // guards mThread between start and join
    std::thread mThread;
    std::shared_ptr<State> mState = std::make_shared<State>();
};

} // namespace QuenraDevice
