#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

namespace QuenraDevice {

class DevicePlugin;

// One worker thread of a device class (a scan, a long measurement) that the main loop
// can cancel and wait for. The work checks cancelled() between its SDK calls and hands
// its results to the main loop with report(), which never waits: so the main loop may
// wait for the worker (join) while the worker still has reports to make. join() must not
// be called while the calling thread holds the device mutex, since the work takes it for
// its SDK calls; that wait is refused with a fatal assertion where it starts.
class DevicePluginWorker
{
public:
    explicit DevicePluginWorker(DevicePlugin& plugin);
    // Cancels and joins.
    ~DevicePluginWorker();
    DevicePluginWorker(const DevicePluginWorker&) = delete;
    DevicePluginWorker& operator=(const DevicePluginWorker&) = delete;

    // Starts `work` on a new thread with the cancel flag cleared. False, and nothing
    // started, while earlier work still runs or when no thread can be made.
    bool start(std::function<void(DevicePluginWorker&)> work);
    // From any thread: the work sees it at its next cancelled().
    void cancel();
    bool cancelled() const;
    // True from start until the work has returned.
    bool running() const;
    // Waits until the work has returned (at once when none runs).
    void join();
    void cancelAndJoin();
    // From the work: `report` runs later on the main loop, with the plug-in kept alive
    // until it has; the worker does not wait for it.
    void report(std::function<void()> report);

private:
    DevicePlugin& mPlugin;
    std::mutex mThreadMutex; // guards mThread between start and join
    std::thread mThread;
    std::atomic<bool> mCancelled{false};
    std::atomic<bool> mRunning{false};
};

} // namespace QuenraDevice
