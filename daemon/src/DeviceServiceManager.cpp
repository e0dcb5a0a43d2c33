// DeviceServiceManager's life: what it owns and registers, SIGTERM and SIGCHLD, start and
// stop, sleep and wake. Its other parts: DeviceServiceManagerCommands.cpp (the commands it
// routes and answers), DeviceServiceManagerHardware.cpp (instruments arriving and leaving),
// DeviceServiceManagerPlugins.cpp (plug-in connections and lost plug-ins) and
// DeviceServiceManagerLoad.cpp (finding the plug-ins).

#include "DeviceServiceManager.h"

#include "DaemonAssert.h"
#include "DeviceLocks.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"

#include <signal.h>
#include <sys/wait.h>

// Null arguments get defaults: a BonjourService on `hubPort`, a fresh DeviceLocks, and logind
// power events. The hardware manager is created here but opened only in prepareForResume, which
// start calls, so no match or removal callback fires before the handlers are loaded.
DeviceServiceManager::DeviceServiceManager(QuenraDevice::RunLoop& loop, DaemonServices services, int hubPort,
                                           std::unique_ptr<QuenraDevice::ServiceAdvertiser> advertiser,
                                           std::unique_ptr<QuenraDevice::PowerEvents> power)
    : mLoop(loop), mServices(std::move(services)), mAdvertiser(std::move(advertiser)),
      mUse64BitClass(qndd::UseX64DeviceClass()), mAdvertise(QuenraDevice::Settings::Get().advertise())
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    if (!mAdvertiser)
        mAdvertiser = std::make_unique<QuenraDevice::BonjourService>(hubPort);
    if (!mServices.deviceLocks)
        mServices.deviceLocks = std::make_shared<DeviceLocks>();
    // mSenders is built by its member initializer before this body runs. From here on, the locks'
    // per-user limits ask the same directory as the instances do.
    mServices.deviceLocks->setSenders(mSenders);
    mHardwareManager.reset(QNHardwareManagerCreate());
    // QND_SYSTEM_BUS: the bus logind is on (tests give a private one); empty: the system bus.
    if (!power)
        power = std::make_unique<QuenraDevice::LogindPowerEvents>(
            loop, QuenraDevice::Settings::Get().value(QuenraDevice::kSystemBus));
    // The static trampoline gets `this` as its context. Events arrive only after start calls
    // StartWatching.
    mPowerWatcher =
        std::make_unique<PowerNotificationWatcher>(std::move(power), __powerNotificationCallback, this);
    QNHardwareManagerSetMatchCallback(mHardwareManager.get(), __hardwareManagerMatchCallback, this);
    QNHardwareManagerSetRemovalCallback(mHardwareManager.get(), __hardwareManagerRemovalCallback, this);
    // With SIGPIPE ignored, writing to a socket whose peer has gone returns an error instead of
    // ending the daemon.
    installRunLoopSignalHandler();
    ::signal(SIGPIPE, SIG_IGN);
}

DeviceServiceManager::~DeviceServiceManager()
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    // The lost-plug-in timers and the resume timer capture `this`. They are invalidated first, so
    // none can fire into an object being destroyed.
    for (auto& entry : mLostPlugins)
        if (entry.second.timer)
            entry.second.timer->invalidate();
    if (mResumeTimer)
        mResumeTimer->invalidate();
    // The observers are unregistered only when start registered them and stop has not already done
    // so.
    if (mObserving) {
        QNDeviceCenterUnregisterCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), this,
                                                          nullptr);
        QNDeviceCenterUnregisterCommandHeaderObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        __QNDeviceCenterUnregisterResponseObserverForAllReceivers(QNDeviceCenterGetDistributedCenter(), this);
    }
    mPowerWatcher.reset();
    QNHardwareManagerClose(mHardwareManager.get());
    mHandlers.clear();
}

void DeviceServiceManager::installRunLoopSignalHandler()
{
    // SIGTERM and SIGCHLD are blocked in every thread from the top of main; the loop reads them.
    mTermSource = mLoop.addSignalSource(SIGTERM, [this](int) {
        QNLogInfo("[DeviceServiceManager] - SIGTERM\n");
        // SIGTERM goes through the same teardown as sleep: plug-ins killed, locks forgotten, lost
        // plug-ins answered false. Then the run loop returns.
        prepareForSuspend();
        mLoop.stop();
    });
    QND_ASSERT(mTermSource != nullptr, "kqSource != NULL");
    // Every finished child is reaped (notifier processes, plug-ins that ended): a plug-in
    // process is still told apart by its pidfd, and its instance keeps its exit status.
    mChildSource = mLoop.addSignalSource(SIGCHLD, [this](int) { reapChildren(); });
}

void DeviceServiceManager::reapChildren()
{
    int status = 0;
    // Several exits can arrive as one SIGCHLD, so waitpid is called until it returns 0 (no more
    // finished children) or -1 (no children at all). Every handler sees every pid, and each
    // decides whether the pid is its own.
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
        for (auto& handler : mHandlers)
            handler->pluginProcessReaped(pid, status);
}

void DeviceServiceManager::start()
{
    QNLogInfo("[DeviceServiceManager] - start\n");
    // The handlers must exist before prepareForResume opens the hardware manager. Otherwise the
    // matches it reports would find no handler.
    _load();
    mPowerWatcher->StartWatching(5);
    prepareForResume();
    // The observers are registered last, after the hardware is open and the poll has been sent.
    // mObserving records this for stop and the destructor.
    QNDeviceCenterRegisterCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                          _receivedCommand, 1);
    __QNDeviceCenterRegisterResponseObserverForAllReceivers(QNDeviceCenterGetDistributedCenter(), this,
                                                            _receivedResponse);
    QNDeviceCenterRegisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                                    _receivedUnreadableCommand);
    QNDeviceCenterRegisterCommandHeaderObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                                _receivedCommandHeader);
    QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                         _receivedDevice);
    mObserving = true;
}

void DeviceServiceManager::stop()
{
    QNLogInfo("[DeviceServiceManager] - stop\n");
    // stop may run before start or twice; mObserving keeps the unregistering to once per
    // registration.
    if (mObserving) {
        QNDeviceCenterUnregisterCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), this,
                                                          nullptr);
        QNDeviceCenterUnregisterCommandHeaderObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        __QNDeviceCenterUnregisterResponseObserverForAllReceivers(QNDeviceCenterGetDistributedCenter(), this);
    }
    mObserving = false;
    prepareForSuspend();
}

void DeviceServiceManager::prepareForSuspend()
{
    QNLogDebug("[DeviceServiceManager] - prepareForSuspend\n");
    // Closing the hardware manager before killing the plug-ins stops new arrivals from launching
    // instances during the teardown.
    mAdvertiser->stop();
    QNHardwareManagerClose(mHardwareManager.get());
    // The lost plug-ins are swapped into a local map before each is answered false. The loop then
    // walks entries that nothing reached from `answer` can add to or erase from mLostPlugins.
    std::map<std::string, LostPlugin> lost;
    lost.swap(mLostPlugins);
    for (auto& entry : lost)
        entry.second.answer(false);
    for (auto& handler : mHandlers)
        handler->killAllHardwareNow();
    // Every plug-in has ended without a crash: their locks went with them.
    mServices.deviceLocks->forgetAll();
    QNLogDebug("[DeviceServiceManager] - prepareForSuspend completed\n");
}

void DeviceServiceManager::prepareForResume()
{
    QNLogDebug("[DeviceServiceManager] - prepareForResume\n");
    // Read once at start, like the hub's listening address: the two must agree.
    if (mAdvertise) {
        QNLogInfo("[DeviceServiceManager] - starting up bonjour\n");
        mAdvertiser->start();
    } else {
        QNLogInfo("[DeviceServiceManager] - running with bonjour off\n");
    }
    // Opening the manager reports the instruments already attached through the match callback. The
    // poll that follows asks every device server for its statuses.
    QNHardwareManagerOpen(mHardwareManager.get());
    sendPoll();
}

void DeviceServiceManager::sendPoll()
{
    QNDeviceCommandRef poll = QNDeviceCommandWithName(QNConstStringCreateWithCString("poll"));
    __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), poll);
}

void DeviceServiceManager::__powerNotificationCallback(PowerNotificationEvent event, void* context)
{
    static_cast<DeviceServiceManager*>(context)->powerNotificationCallback(event);
}

void DeviceServiceManager::powerNotificationCallback(PowerNotificationEvent event)
{
    // Any event other than kEnteringSuspend is handled as a resume.
    if (event == kEnteringSuspend) {
        QNLogInfo("\n");
        QNLogInfo(">>>>>>>>>>>>>>>>>>>>>>>> [DeviceServiceManager] - kEnteringSuspend\n");
        // Cancelling a pending resume means a sleep, wake, sleep sequence never reopens the
        // hardware while the machine sleeps.
        if (mResumeTimer) {
            mResumeTimer->invalidate();
            mResumeTimer.reset();
        }
        prepareForSuspend();
        return;
    }
    QNLogInfo("\n");
    QNLogInfo(">>>>>>>>>>>>>>>>>>>>>>>> [DeviceServiceManager] - kResumingFromSuspend\n");
    // A second resume replaces the pending timer, so the wait restarts. For example, with
    // resumeDelay at 2, resumes at t=0 and t=1 open the hardware once, at t=3.
    if (mResumeTimer)
        mResumeTimer->invalidate();
    // The timer is given 0 as its second argument. Its callback invalidates the timer before
    // preparing for resume, and mResumeTimer keeps the object until the next event.
    mResumeTimer = mLoop.addTimer(mServices.timings.resumeDelay, 0, [this] {
        QNLogInfo("Resume timer callback fired.  Going to prepare for resume.\n");
        if (mResumeTimer)
            mResumeTimer->invalidate();
        prepareForResume();
    });
}

void DeviceServiceManager::updateHandlersNeedingUnproxy() {}

void DeviceServiceManager::_updateHandlersNeedingUnproxy()
{
    QNLogDebug("[DeviceServiceManager] - _updateHandlersNeedingUnproxy\n");
    // The poll goes out first, so statuses arrive while each handler decides which of its
    // instances still need unproxying.
    sendPoll();
    for (auto& handler : mHandlers)
        handler->updateInstancesNeedingUnproxy();
}
