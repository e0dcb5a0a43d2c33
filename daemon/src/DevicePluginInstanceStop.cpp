// DevicePluginInstance's stops: SIGUSR1, SIGKILL when that is ignored, the process's end
// watched on the loop (never let go while it runs), then the instrument a proxy again, a
// failed launch, or a lost plug-in for the service manager; and the blocking shutdown of
// sleep and SIGTERM.

#include "DevicePluginInstance.h"

#include "DevicePluginInstanceParts.h"

#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/QNLog.h"

#include <signal.h>

#include <cerrno>

namespace {

using qndd::InstanceState;
using qndd::instance::Loop;

// How long a plug-in killed after ignoring SIGUSR1 is waited for.
constexpr double kKillWaitSeconds = 5.0;

} // namespace

// The instrument gets no other plug-in before this one has ended. A stop already under way
// keeps its timers; one that becomes an end (the plug-in or its instrument was lost meanwhile)
// ends as lost.
void DevicePluginInstance::beginStop(InstanceState to)
{
    if (!mProcess)
        return;
    if (isStopping()) {
        if (to == InstanceState::Ending)
            changeState(InstanceState::Ending);
        return;
    }
    if (to == InstanceState::Stopping) {
        // A launch in progress ends here; what waited for it was its departed clients'.
        answerWaitingCommands("the instrument's plug-in was stopped");
        mUnanswered.clear();
        mAnswersToCome.clear();
    }
    cancelWaits();
    changeState(to);
    QNLogDebug(
        "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - forcing shutdown of process %d\n",
        static_cast<void*>(this), mProcess->pid());
    const bool sent = mProcess->sendSignal(SIGUSR1);
    QNLogDebug("[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - kill returned %d, errno: %d\n",
               static_cast<void*>(this), sent ? 0 : -1, sent ? 0 : errno);
    mStopSource =
        Loop().addDescriptorSource(mProcess->pidfd(), true, false, [this](bool, bool) { stopEnded(); });
    mStopTimer = Loop().addTimer(mServices.timings.shutdownDeadline, 0, [this] { stopTimedOut(); });
}

void DevicePluginInstance::stopTimedOut()
{
    QNLogError(
        "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - process %d ignored SIGUSR1 for %.1f s, "
        "killing it\n",
        static_cast<void*>(this), mProcess->pid(), mServices.timings.shutdownDeadline);
    mProcess->sendSignal(SIGKILL);
    mStopTimer = Loop().addTimer(kKillWaitSeconds, 0, [this] { killTimedOut(); });
}

void DevicePluginInstance::killTimedOut()
{
    // Never let go of a process that runs: its end is still watched. What waits for the next
    // plug-in would wait too long.
    QNLogError("[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - process %d has not ended "
               "%.1f s after SIGKILL; still waiting for it\n",
               static_cast<void*>(this), mProcess->pid(), kKillWaitSeconds);
    answerWaitingCommands("the instrument's plug-in does not end");
    mStopTimer.reset();
}

void DevicePluginInstance::stopEnded()
{
    const bool ended = mProcess && mProcess->waitForExit(0);
    QNLogDebug(
        "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - waitpid returned %d, errno: %d\n",
        static_cast<void*>(this), ended ? mProcess->pid() : -1, 0);
    if (mState == InstanceState::AttachFailed) {
        attachFailedEnded();
        return;
    }
    if (mState == InstanceState::Ending) {
        handOverAsLost(); // may delete this instance: the last thing done here
        return;
    }
    // Commands that came while it stopped start the next plug-in.
    std::vector<HeldCommand> next;
    next.swap(mPendingCommands);
    setProcessIdentifier(0);
    changeState(InstanceState::Proxy);
    postDeviceClose();
    restoreProxyFields();
    postDeviceStatus();
    for (const HeldCommand& command : next)
        processCommandIfNeeded(qndd::ReceivedCommand(command.get()));
}

void DevicePluginInstance::handOverAsLost()
{
    if (mStopSource) {
        mStopSource->invalidate();
        mStopSource.reset();
    }
    if (mStopTimer) {
        mStopTimer->invalidate();
        mStopTimer.reset();
    }
    changeState(InstanceState::Lost);
    if (mOwner)
        mOwner->instancePluginWasLost(this);
}

bool DevicePluginInstance::hardwareWentWhilePluginRuns()
{
    if (!mProcess)
        return false;
    // What waits for the plug-in (a launch in progress among it, whether or not the plug-in
    // has ended yet) is answered as a departure, as the plug-in itself answers what reaches
    // it after its instrument went.
    answerWaitingCommands(QuenraDevice::kDepartedMessage, QuenraDevice::kDepartedCode);
    if (!isStopping() && !mProcess->isRunning())
        return false;
    QNLogDebug("[DevicePluginInstance::hardwareWasDetached] {%p} - plugin process %d still runs, ending it "
               "first {%s}\n",
               static_cast<void*>(this), mProcess->pid(), mHardwarePath.c_str());
    beginStop(InstanceState::Ending); // a stop in progress keeps its timers
    return true;
}

void DevicePluginInstance::forceShutDownOfPluginInstance()
{
    if (mProcess) {
        // Sleep and SIGTERM wait here for the end: nothing may run the instrument after.
        answerWaitingCommands("the instrument's plug-in was stopped");
        cancelWaits();
        QNLogDebug(
            "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - forcing shutdown of process %d\n",
            static_cast<void*>(this), mProcess->pid());
        const bool sent = mProcess->sendSignal(SIGUSR1);
        QNLogDebug(
            "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - kill returned %d, errno: %d\n",
            static_cast<void*>(this), sent ? 0 : -1, sent ? 0 : errno);
        bool ended = mProcess->waitForExit(mServices.timings.shutdownDeadline);
        if (!ended) {
            QNLogError(
                "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - process %d ignored SIGUSR1 for "
                "%.1f s, killing it\n",
                static_cast<void*>(this), mProcess->pid(), mServices.timings.shutdownDeadline);
            mProcess->sendSignal(SIGKILL);
            ended = mProcess->waitForExit(5);
        }
        QNLogDebug(
            "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - waitpid returned %d, errno: %d\n",
            static_cast<void*>(this), ended ? mProcess->pid() : -1, 0);
        setProcessIdentifier(0);
    } else if (mState == InstanceState::PreviousWait) {
        answerWaitingCommands("the instrument's plug-in was stopped");
        cancelWaits();
    }
    changeState(InstanceState::Closed);
    postDeviceClose();
}
