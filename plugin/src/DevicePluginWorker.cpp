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
    cancelAndJoin();
}

bool DevicePluginWorker::start(std::function<void(DevicePluginWorker&)> work)
{
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (mRunning.load())
        return false;
    // Work that has returned but was not joined yet is joined here: it is done.
    if (mThread.joinable())
        mThread.join();
    mCancelled = false;
    mRunning = true;
    try {
        mThread = std::thread([this, work = std::move(work)] {
            try {
                work(*this);
            } catch (const std::exception& error) {
                QNLogError("[DevicePluginWorker] - the work ended with an exception: %s\n", error.what());
            } catch (...) {
                QNLogError("[DevicePluginWorker] - the work ended with an unknown exception\n");
            }
            mRunning = false;
        });
    } catch (const std::system_error& error) {
        QNLogError("[DevicePluginWorker] - cannot start a thread: %s\n", error.what());
        mRunning = false;
        return false;
    }
    return true;
}

void DevicePluginWorker::cancel()
{
    mCancelled = true;
}

bool DevicePluginWorker::cancelled() const
{
    return mCancelled.load();
}

bool DevicePluginWorker::running() const
{
    return mRunning.load();
}

void DevicePluginWorker::join()
{
    std::lock_guard<std::mutex> lock(mThreadMutex);
    if (!mThread.joinable())
        return;
    QN_ASSERT(mThread.get_id() != std::this_thread::get_id());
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
