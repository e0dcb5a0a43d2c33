// DevicePluginInstance's state setter and what its states wait for: the one place a state
// changes, arms its waits (mWaits, from the table in InstanceWaits.h) and lets go of them;
// the one way back to a proxy; the steps each wait takes when it is up; and the polls that
// read the locks a state holds.

#include "DevicePluginInstance.h"

#include "DevicePluginInstanceParts.h"
#include "PluginLocks.h"

#include "QuenraDevice/QNLog.h"

#include <sys/file.h>

namespace {

using qndd::InstanceState;
using qndd::WaitStep;

} // namespace

bool DevicePluginInstance::changeState(InstanceState to)
{
    if (to == mState)
        return true;
    if (!qndd::InstanceStateMayChange(mState, to)) {
        QNLogError("[DevicePluginInstance] {%p} - refused state change %s -> %s {%s}\n",
                   static_cast<void*>(this), qndd::InstanceStateName(mState), qndd::InstanceStateName(to),
                   mHardwarePath.c_str());
        return false;
    }
    QNLogInfo("[DevicePluginInstance] {%p} - %s -> %s {%s}\n", static_cast<void*>(this),
              qndd::InstanceStateName(mState), qndd::InstanceStateName(to), mHardwarePath.c_str());
    const InstanceState from = std::exchange(mState, to);
    mWaits.change(from, to, {mProcess ? mProcess->pidfd() : -1, mLaunchLockPath});
    return true;
}

bool DevicePluginInstance::enterProxy(ProxyNotice notice)
{
    // The state first: its waits (the process's end among them) go before the process does.
    if (!changeState(InstanceState::Proxy))
        return false;
    setProcessIdentifier(0);
    if (notice == ProxyNotice::CloseAndStatus)
        postDeviceClose();
    restoreProxyFields();
    if (notice != ProxyNotice::None)
        postDeviceStatus();
    return true;
}

bool DevicePluginInstance::isAttaching() const
{
    const bool launched = mState == InstanceState::Verify || mState == InstanceState::ConnectWait ||
                          mState == InstanceState::Ready;
    return launched && mWaits.attach() != qndd::AttachWatch::None;
}

bool DevicePluginInstance::isStopping() const
{
    return mState == InstanceState::Stopping || mState == InstanceState::Ending ||
           mState == InstanceState::AttachFailed;
}

void DevicePluginInstance::waitIsUp(WaitStep step)
{
    switch (step) {
    case WaitStep::PollPrevious:
        pollPreviousPlugin();
        return;
    case WaitStep::Settled:
        launchSettled();
        return;
    case WaitStep::PollLaunchLock:
        pollLaunchLock();
        return;
    case WaitStep::Verified:
        launchVerified();
        return;
    case WaitStep::ConnectTimedOut:
        connectTimedOut();
        return;
    case WaitStep::StopTimedOut:
        stopTimedOut();
        return;
    case WaitStep::KillTimedOut:
        killTimedOut();
        return;
    case WaitStep::PollAttach:
        pollAttach();
        return;
    case WaitStep::AttachSettled:
        attachSettled();
        return;
    case WaitStep::None:
        return;
    }
}

void DevicePluginInstance::processEndSeen()
{
    if (mState == InstanceState::ConnectWait)
        pluginProcessEnded();
    else if (isStopping())
        stopEnded();
    // A bound plug-in's end comes through its lost connection.
}

QuenraDevice::UniqueFd DevicePluginInstance::takeLifeLockForLaunch(bool& busy)
{
    busy = false;
    QuenraDevice::UniqueFd lock = mWaits.handOverLifeLock();
    if (!lock)
        lock = qndd::TakePluginLifeLock(mHardwarePath, busy);
    return lock;
}

void DevicePluginInstance::pollPreviousPlugin()
{
    bool busy = false;
    QuenraDevice::UniqueFd lock = qndd::TakePluginLifeLock(mHardwarePath, busy);
    if (busy && !mWaits.pollIsOver())
        return;
    if (busy) {
        mLaunchFailure = qndd::PluginLifeLockRefusal(mHardwarePath);
        QNLogError("[DevicePluginInstance] {%p} - not free after %.1f s: %s {%s}\n", static_cast<void*>(this),
                   mServices.timings.launchLockWait, mLaunchFailure.c_str(), mHardwarePath.c_str());
        launchFailedBeforeFork();
        return;
    }
    mWaits.keepLifeLock(std::move(lock));
    QNLogInfo("[DevicePluginInstance] {%p} - the instrument's previous plug-in has let go of it {%s}\n",
              static_cast<void*>(this), mHardwarePath.c_str());
    if (!launchWithCommand(nullptr))
        launchFailedBeforeFork();
}

// The plug-in holds its instrument's lock while it attaches: the launch goes on once the
// lock is free, the plug-in has ended, or the longest wait is over.
void DevicePluginInstance::pollLaunchLock()
{
    const int lock = mWaits.launchLock();
    const bool free = lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) == 0;
    const bool running = mProcess->isRunning();
    if (!free && running && !mWaits.pollIsOver())
        return;
    // Still attaching once the longest wait is over: the launch goes on, and the attach is
    // watched (the lock stays open) until it is done; a plug-in that ends before is a failed
    // launch, not a crash. Otherwise the lock is let go of with the lock poll.
    if (!free && running)
        mWaits.changeAttach(qndd::AttachWatch::Locked);
    QNLogDebug("[DevicePluginInstance] {%p} - child is done starting up\n", static_cast<void*>(this));
    if (!changeState(InstanceState::Verify))
        mWaits.changeAttach(qndd::AttachWatch::None); // the lock poll goes on, nothing else follows
}

void DevicePluginInstance::pollAttach()
{
    const int lock = mWaits.launchLock();
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0)
        return;
    // As at the end of a launch: the plug-in has attached if it still runs a little later.
    mWaits.changeAttach(qndd::AttachWatch::Settling);
}

void DevicePluginInstance::attachSettled()
{
    if (!mProcess || !mProcess->isRunning()) {
        // Its end is the failed attach's (attachFailed): still watched until then.
        mWaits.changeAttach(qndd::AttachWatch::Unsettled);
        return;
    }
    QNLogDebug("[DevicePluginInstance] {%p} - plugin attached its instrument\n", static_cast<void*>(this));
    mWaits.changeAttach(qndd::AttachWatch::None);
}
