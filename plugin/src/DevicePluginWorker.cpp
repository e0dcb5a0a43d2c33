#include "QuenraDevice/DevicePluginWorker.h"

#include "QuenraDevice/DevicePlugin.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Utilities.h"

#include <exception>
#include <system_error>

namespace QuenraDevice {

DevicePluginWorker::DevicePluginWorker(DevicePlugin& plugin) : mPlugin(plugin) {}

DevicePluginWorker::~DevicePluginWorker()
{
    cancel();
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (!mThread.joinable())
        return;
    if (mThread.get_id() == std::this_thread::get_id()) {
        // The plug-in went with its last reference on this very thread: the work is
        // returning, and the thread touches nothing of ours once it has.
        mThread.detach();
        return;
    }
    QN_ASSERT(!mPlugin.holdsDeviceMutex());
    mThread.join();
}

bool DevicePluginWorker::start(std::function<void(DevicePluginWorker&)> work, Failure failed)
{
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mState->running.load())
        return false;
    // Work that has returned but was not joined yet is joined here: it is done.
    if (mThread.joinable())
        mThread.join();
    mState->cancelled = false;
    mState->running = true;
    try {
        mThread = std::thread([this, state = mState, work = std::move(work), failed = std::move(failed)] {
            state->thread = std::this_thread::get_id();
            std::string what;
            bool threw = false;
            try {
                work(*this);
            } catch (const std::exception& error) {
                threw = true;
                what = error.what();
            } catch (...) {
                threw = true;
                what = "an exception that carries no text";
            }
            if (threw) {
                QNLogError("[DevicePluginWorker] - the work ended with an exception: %s\n", what.c_str());
                // The work cannot answer any more: its device class does, on the main loop.
                if (failed)
                    report([failed, what] { failed(what); });
            }
            state->thread = std::thread::id();
            state->running = false;
        });
    } catch (const std::system_error& error) {
        QNLogError("[DevicePluginWorker] - cannot start a thread: %s\n", error.what());
        mState->running = false;
        return false;
    }
    return true;
}

void DevicePluginWorker::cancel()
{
    mState->cancelled = true;
}

bool DevicePluginWorker::cancelled() const
{
    return mState->cancelled.load();
}

bool DevicePluginWorker::running() const
{
    return mState->running.load();
}

bool DevicePluginWorker::onWorkerThread() const
{
    return mState->thread.load() == std::this_thread::get_id();
}

void DevicePluginWorker::join()
{
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (!mThread.joinable() || mThread.get_id() == std::this_thread::get_id())
        return;
    // The work takes the device mutex for its SDK calls: waiting for it while holding
    // that mutex would never end.
    QN_ASSERT(!mPlugin.holdsDeviceMutex());
    mThread.join();
}

void DevicePluginWorker::cancelAndJoin()
{
    cancel();
    join();
}

void DevicePluginWorker::report(std::function<void()> report)
{
    mPlugin.performOnMainLoop(std::move(report));
}

} // namespace QuenraDevice
