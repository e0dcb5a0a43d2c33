// DevicePluginInstance's stops: SIGUSR1, SIGKILL when that is ignored, the process's end
// watched on the loop (never let go while it runs), then the instrument a proxy again, a
// failed launch, or a lost plug-in for the service manager; and the blocking shutdown of
// sleep and SIGTERM.

#include "DevicePluginInstance.h"

#include "DevicePluginInstanceParts.h"
#include "ProcessSeal.h"

#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/QNLog.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

using qndd::InstanceState;
using qndd::kKillWaitSeconds;

// How many stop time-outs a plug-in whose unit left is given while it keeps working (its unit
// restarts, its boot loader is entered: up to about 32 s) before it must have ended or served.
constexpr int kDepartureRounds = 4;

// What the kernel says of a process: whether it is stopped (by a signal or a tracer) and the
// processor time it has used, in clock ticks. None when it cannot be read.
struct Activity
{
    bool stopped = false;
    unsigned long long ticks = 0;
};

std::optional<Activity> ActivityOf(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // After the command: the state, ten fields, then the user and system times.
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    std::string skipped;
    fields >> state;
    for (int field = 0; field < 10; ++field)
        fields >> skipped;
    unsigned long long user = 0;
    unsigned long long system = 0;
    if (!(fields >> user >> system))
        return std::nullopt;
    return Activity{state == "T" || state == "t", user + system};
}

} // namespace

// The instrument gets no other plug-in before this one has ended. A stop already under way
// keeps its timers; one that becomes an end (the plug-in or its instrument was lost meanwhile)
// ends as lost. Entering the stop's state watches the process's end and arms its deadline.
void DevicePluginInstance::beginStop(InstanceState to)
{
    if (!mProcess)
        return;
    if (isStopping()) {
        if (to == InstanceState::Ending)
            changeState(InstanceState::Ending); // refused or not, the stop goes on as it was
        return;
    }
    if (!changeState(to))
        return; // no stop: the state keeps its own waits
    if (to == InstanceState::Stopping) {
        // A launch in progress ends here; what waited for it was its departed clients'.
        answerWaitingCommands("the instrument's plug-in was stopped");
        mUnanswered.clear();
        mAnswersToCome.clear();
    }
    QNLogDebug("[DevicePluginInstance::beginStop] {%p} - forcing shutdown of process %d\n",
               static_cast<void*>(this), mProcess->pid());
    const bool sent = mProcess->sendSignal(SIGUSR1);
    QNLogDebug("[DevicePluginInstance::beginStop] {%p} - kill returned %d, errno: %d\n",
               static_cast<void*>(this), sent ? 0 : -1, sent ? 0 : errno);
}

std::string DevicePluginInstance::whyPluginIsWithinReach() const
{
    if (!mProcess)
        return "no plug-in process runs";
    std::string why = qndd::WhyProcessIsWithinReach(mProcess->pid());
    // Read by its pid: that was this process only if it still runs now.
    if (why.empty() && !mProcess->isRunning())
        why = "it has ended";
    return why;
}

void DevicePluginInstance::refusePlugin(const std::string& why)
{
    QNLogError(
        "[DevicePluginInstance] {%p} - plugin process %d refused, not bound and ended: another process "
        "of its user could hold it (%s) {%s}\n",
        static_cast<void*>(this), processIdentifier(), why.c_str(), mHardwarePath.c_str());
    mLastLaunchErrorCode = kLaunchErrorNotRunning;
    mLaunchFailure =
        "the instrument's plug-in was refused, since another process of its user could hold it: " + why;
    answerWaitingCommands(mLaunchFailure.c_str());
    for (const HeldCommand& command : mUnanswered)
        respondToCommand(command.get(), kNotAvailableResponseCode, mLaunchFailure);
    mUnanswered.clear();
    mAnswersToCome.clear();
    // Whoever may hold it is not asked to end it.
    if (mProcess)
        mProcess->sendSignal(SIGKILL);
    beginStop(InstanceState::Stopping);
}

void DevicePluginInstance::stopTimedOut()
{
    QNLogError("[DevicePluginInstance::stopTimedOut] {%p} - process %d ignored SIGUSR1 for %.1f s, "
               "killing it\n",
               static_cast<void*>(this), mProcess->pid(), mServices.timings.shutdownDeadline);
    mProcess->sendSignal(SIGKILL); // the kill's wait follows on the stop's timer
}

void DevicePluginInstance::killTimedOut()
{
    // Never let go of a process that runs: its end is still watched. What waits for the next
    // plug-in would wait too long.
    QNLogError("[DevicePluginInstance::killTimedOut] {%p} - process %d has not ended "
               "%.1f s after SIGKILL; still waiting for it\n",
               static_cast<void*>(this), mProcess->pid(), kKillWaitSeconds);
    answerWaitingCommands("the instrument's plug-in does not end");
}

void DevicePluginInstance::stopEnded()
{
    const bool ended = mProcess && mProcess->waitForExit(0);
    QNLogDebug("[DevicePluginInstance::stopEnded] {%p} - waitpid returned %d, errno: %d\n",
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
    if (!enterProxy(ProxyNotice::CloseAndStatus)) {
        mPendingCommands = std::move(next); // they wait on, answered when the instance goes
        return;
    }
    for (const HeldCommand& command : next)
        processCommandIfNeeded(qndd::ReceivedCommand(command.get()));
}

void DevicePluginInstance::handOverAsLost()
{
    if (!changeState(InstanceState::Lost))
        return; // not handed over: its owner would take an instance that still runs its course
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
    QNLogDebug(
        "[DevicePluginInstance::hardwareWentWhilePluginRuns] {%p} - plugin process %d still runs, ending it "
        "first {%s}\n",
        static_cast<void*>(this), mProcess->pid(), mHardwarePath.c_str());
    beginStop(InstanceState::Ending); // a stop in progress keeps its timers
    return true;
}

void DevicePluginInstance::unitLeftWhilePluginHandlesIt()
{
    mUnitAway = true;
    mServedSinceDeparture = false;
    mDepartureRounds = 0;
    armDepartureDeadline();
}

void DevicePluginInstance::unitBackWhilePluginHandlesIt(QNHardwareDeviceRef device)
{
    updateHardwareDevice(device);
    if (!mUnitAway)
        return;
    mUnitAway = false;
    // A restart of the unit ends when the plug-in finds it again: from here it has the stop
    // time-out to answer what it holds.
    if (mDepartureDeadline)
        armDepartureDeadline();
}

void DevicePluginInstance::armDepartureDeadline()
{
    letGoOfDepartureDeadline();
    if (mProcess)
        if (const std::optional<Activity> activity = ActivityOf(mProcess->pid()))
            mDepartureTicks = activity->ticks;
    mDepartureDeadline = qndd::instance::Loop().addTimer(mServices.timings.shutdownDeadline, 0,
                                                         [this] { departureDeadlinePassed(); });
}

void DevicePluginInstance::letGoOfDepartureDeadline()
{
    if (mDepartureDeadline) {
        mDepartureDeadline->invalidate();
        mDepartureDeadline.reset();
    }
}

void DevicePluginInstance::departureDeadlinePassed()
{
    const bool away = mUnitAway;
    const bool served = mServedSinceDeparture;
    letGoOfDepartureDeadline();
    // Ended by itself, or already being ended: its end is seen as any other's.
    if (!mProcess || !mProcess->isRunning() || isStopping() || mState == InstanceState::Lost ||
        mState == InstanceState::Closed) {
        mUnitAway = false;
        return;
    }
    if (!away && served)
        return; // it found its unit again and serves it
    // Still at work (a long restart of its unit, a flash after it came back): given another
    // round, a few at most. A stopped process, or one that used no processor time, is not.
    const std::optional<Activity> activity = ActivityOf(mProcess->pid());
    if (activity && !activity->stopped && activity->ticks > mDepartureTicks &&
        ++mDepartureRounds < kDepartureRounds) {
        armDepartureDeadline();
        return;
    }
    mUnitAway = false;
    QNLogError("[DevicePluginInstance::departureDeadlinePassed] {%p} - plugin process %d did not %s within "
               "%.1f s of its instrument %s, ending it {%s}\n",
               static_cast<void*>(this), mProcess->pid(), away ? "end" : "answer",
               mServices.timings.shutdownDeadline, away ? "leaving" : "coming back", mHardwarePath.c_str());
    // It had its time to end: not asked again. What it held is answered at its end, as a
    // departure while its unit is away, as a lost plug-in's (the unit gets a new one) when back.
    if (away) {
        if (!hardwareWentWhilePluginRuns())
            return;
    } else {
        beginStop(InstanceState::Ending);
    }
    if (mProcess)
        mProcess->sendSignal(SIGKILL);
}

void DevicePluginInstance::forceShutDownOfPluginInstance()
{
    if (mProcess || mState == InstanceState::PreviousWait)
        answerWaitingCommands("the instrument's plug-in was stopped");
    // Closed lets go of every wait: sleep and SIGTERM wait here for the end, and nothing may
    // run the instrument after.
    if (!changeState(InstanceState::Closed))
        return;
    if (mProcess) {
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
    }
    postDeviceClose();
}
