// How DevicePlugin's process ends: the instrument removed, SIGUSR1 from the daemon, the
// daemon gone (the parent watch), a quick death; the dying flag that lets one of them
// decide, and the exit itself.

#include "QuenraDevice/DevicePlugin.h"

#include "DevicePluginSupport.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Utilities.h"

#include <strings.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace QuenraDevice {

namespace {

// How long a quick death handed to the main loop by the parent watch may take before
// the process ends without it (the main loop may be stuck in an instrument call).
constexpr double kParentGoneGraceSeconds = 5.0;

} // namespace

bool DevicePlugin::IsDying()
{
    std::lock_guard<std::recursive_mutex> lock(mDyingMutex);
    return mIsDying;
}

bool DevicePlugin::TestAndSetDying()
{
    std::lock_guard<std::recursive_mutex> lock(mDyingMutex);
    QNLogInfo("[DevicePlugin::TestAndSetDying] - {%s}\n", devicePath().c_str());
    if (mIsDying)
        return false;
    QNLogInfo("[DevicePlugin::TestAndSetDying] - device was not dying, setting it up to die now\n");
    mIsDying = true;
    return true;
}

void DevicePlugin::ResetDying()
{
    std::lock_guard<std::recursive_mutex> lock(mDyingMutex);
    QNLogInfo("[DevicePlugin::ResetDying] {%s}\n", devicePath().c_str());
    mIsDying = false;
}

bool DevicePlugin::disconnectLogging(const char* where, const char* failure)
{
    std::lock_guard<std::recursive_mutex> connectLock(mConnectMutex);
    try {
        return disconnect();
    } catch (...) {
        QNLogError("%s", failure);
        LogCaughtException(where);
        return true;
    }
}

void DevicePlugin::die_a_QuickDeath()
{
    QNLogDebug("[DevicePlugin::die_a_QuickDeath]\n");
    if (!TestAndSetDying())
        return;
    QNLogDebug("[DevicePlugin::die_a_QuickDeath] - IN\n");
    mAttached = false;
    disconnectLogging("[DevicePlugin::die_a_QuickDeath()]",
                      "[DevicePlugin::die_a_QuickDeath()] - disconnect excetion\n");
    QNLogDebug("[DevicePlugin::die_a_QuickDeath] - OUT\n");
    exitDeviceService(0);
}

void DevicePlugin::didDetach(const QNHardwareDeviceRef&)
{
    QNLogInfo("[DevicePlugin::didDetach]\n");
    if (!TestAndSetDying())
        return;
    mAttached = false;
    if (disconnectLogging("[DevicePlugin::didDetach]",
                          "[DevicePlugin::didDetach] - disconnect exception\n")) {
        stop();
        exitDeviceService(0);
        return;
    }
    // The device class keeps the process: the instrument may come back.
    mAttached = true;
    ResetDying();
}

void DevicePlugin::exitDeviceService(int code)
{
    QNLogDebug("[DevicePlugin::exitDeviceService] - error code: %d\n", code);
    mExitCode = code;
    if (mStartedWithRunLoop)
        QNDeviceCenterRunLoopOnce(QNDeviceCenterGetDistributedCenter());
    QNLogDebug("[DevicePlugin::exitDeviceService] - finished running the run loop one last time\n");
    QNDeviceCenterStopRunLoop(QNDeviceCenterGetDistributedCenter());
    // The lock files are not removed: a lock this process holds ends with the process,
    // and the file belongs to the daemon, which made it for whoever holds it next.
    if (mStartedWithRunLoop) {
        std::fflush(nullptr);
        _exit(mExitCode);
    }
    QNLogDebug(
        "[DevicePlugin::exitDeviceService] - technically, the process should be so dead that you never see "
        "this logged out\n");
}

void DevicePlugin::stop()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    stopPolling();
    QNHardwareManagerClose(mHardwareManager.get());
    didStop();
    announceStatus();
    if (mStartedWithRunLoop)
        QNDeviceCenterStopRunLoop(QNDeviceCenterGetDistributedCenter());
}

void DevicePlugin::fakeHardwareDetach()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    if (!mHardwareDevice)
        return;
    device().clearForDeparture();
    device().setAvailable(true);
    announceStatus();
    QNRelease(mHardwareDevice);
    mHardwareDevice = nullptr;
}

// ---- The plug-in's own references (timers, queued work) ----

std::shared_ptr<DevicePlugin> DevicePlugin::retainedSelf()
{
    runLoopDisplatObjectRetain(this);
    return std::shared_ptr<DevicePlugin>(this,
                                         [](DevicePlugin* plugin) { runLoopDisplatObjectRelease(plugin); });
}

void DevicePlugin::runLoopDisplatObjectRetain(DevicePlugin* plugin)
{
    plugin->retain();
}

void DevicePlugin::runLoopDisplatObjectRelease(DevicePlugin* plugin)
{
    plugin->release();
}

// ---- The process itself: closed to its user, SIGUSR1 and the parent watch ----

bool DevicePlugin::ShutOutOtherProcesses()
{
    // A plug-in host started by a root daemon is non-dumpable from its exec (its program is
    // execute-only for its user). Any other host, or a process that loads a plug-in itself, is
    // dumpable until here: the flag is set again in the process that holds the descriptors.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0)
        return true;
    QNLogError("[DevicePlugin::ShutOutOtherProcesses] - could not make the process non-dumpable (errno %d)\n",
               errno);
    return false;
}

void DevicePlugin::installSignalSource()
{
    // Blocked, not ignored: an ignored signal is thrown away before the loop could read
    // it. Blocked before the parent watch starts, so no thread of ours takes it.
    RunLoop::BlockSignals({SIGUSR1});
    mSignalSource = RunLoop::Main().addSignalSource(SIGUSR1, [this](int) { _handleSignalFromRunLoop(this); });
    QN_ASSERT(mSignalSource != nullptr);
}

void DevicePlugin::_handleSignalFromRunLoop(DevicePlugin* plugin)
{
    QNLogDebug("[DevicePlugin::handleSignalFromRunLoop]\n");
    plugin->die_a_QuickDeath();
}

void DevicePlugin::startParentWatch()
{
    const pid_t parent = getppid();
    // The kernel tells of the parent's death at once; the watch below also catches a
    // re-parenting to a subreaper, which is not pid 1.
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    mParentWatch = std::thread(_parentDeathThread, this, parent);
}

void DevicePlugin::stopParentWatch()
{
    {
        std::lock_guard<std::mutex> lock(mParentWatchMutex);
        mParentWatchStop = true;
    }
    mParentWatchWake.notify_all();
    if (mParentWatch.joinable()) {
        if (mParentWatch.get_id() == std::this_thread::get_id())
            mParentWatch.detach();
        else
            mParentWatch.join();
    }
}

void DevicePlugin::_parentDeathThread(DevicePlugin* plugin, pid_t parent)
{
    std::unique_lock<std::mutex> lock(plugin->mParentWatchMutex);
    while (!plugin->mParentWatchStop) {
        if (getppid() != parent || getppid() == 1) {
            lock.unlock();
            plugin->parentIsGone();
            return;
        }
        plugin->mParentWatchWake.wait_for(lock, std::chrono::seconds(1));
    }
}

void DevicePlugin::parentIsGone()
{
    QNLogInfo("[DevicePlugin::_parentDeathThread] - the parent process is gone\n");
    // The quick death runs on the main loop, which owns the instrument and the center;
    // should that loop not get to it, the process ends anyway.
    std::shared_ptr<DevicePlugin> self = retainedSelf();
    RunLoop::Main().perform([self] { self->die_a_QuickDeath(); });
    if (!mStartedWithRunLoop)
        return;
    std::unique_lock<std::mutex> lock(mParentWatchMutex);
    mParentWatchWake.wait_for(lock, std::chrono::duration<double>(kParentGoneGraceSeconds),
                              [this] { return mParentWatchStop; });
    if (!mParentWatchStop) {
        QNLogError(
            "[DevicePlugin::_parentDeathThread] - the main loop did not end the process, ending it now\n");
        std::fflush(nullptr);
        _exit(0);
    }
}

} // namespace QuenraDevice

int __InternalDevicePluginRunWithInstance(QuenraDevice::DevicePlugin* instance, int count,
                                          const char** arguments)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    if (!instance)
        return 1;
    if (count == 3 && arguments && arguments[2] && strcasecmp(arguments[2], "-norunloop") == 0)
        instance->startWithoutRunLoop();
    else
        instance->start();
    return instance->exitCode();
}
