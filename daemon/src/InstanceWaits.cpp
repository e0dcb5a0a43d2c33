/*
 * Turns each instance state into the waits it needs, from one table of timers and held resources,
 * and applies a state change to the handles InstanceWaits keeps. change records the new state and
 * adjusts the attach watch first, so that the lock decisions see the new watch; it then closes or
 * opens the launch and life locks, starts or stops the process-end watch and swaps the timer.
 * Every timer and watch reports through the two Hooks. A once timer is dropped, and its follow-up
 * armed, before its hook runs.
 */
#include "InstanceWaits.h"

#include <fcntl.h>

#include <memory>
#include <utility>

namespace qndd {

namespace {

using S = InstanceState;
using W = WaitStep;

constexpr WaitStage kNoTimer{};
// A stop: SIGUSR1, SIGKILL past QND_PLUGIN_STOP_TIMEOUT, then the process's end is still
// watched (never let go while it runs) after the kill's wait.
constexpr WaitStage kStopTimer{W::StopTimedOut, &DaemonTimings::shutdownDeadline, 0, 0};
// The fixed wait after SIGKILL. It is armed only as Stopping's, Ending's and AttachFailed's
// follow-up, once their stop timer has fired.
constexpr WaitStage kKillTimer{W::KillTimedOut, nullptr, kKillWaitSeconds, 0};

// What a state holds, besides its timer.
enum Holds : unsigned
{
    kNothing = 0,
    kProcessEnd = 1,   // the plug-in's end is watched
    kLaunchLock = 2,   // the instrument's lock, opened on entry
    kLifeLock = 4,     // the life lock the previous wait took
    kAttachWatch = 8,  // the attach's watch may go on
    kAttachPolled = 16 // an attach still locked is polled
};

// Spreads the Holds bits into StateWaits' flags. For example, kProcessEnd | kAttachWatch sets
// processEnd and attachWatch and clears the other three.
constexpr StateWaits Waits(WaitStage timer, WaitStage then, unsigned holds)
{
    return {timer,
            then,
            (holds & kProcessEnd) != 0,
            (holds & kLaunchLock) != 0,
            (holds & kLifeLock) != 0,
            (holds & kAttachWatch) != 0,
            (holds & kAttachPolled) != 0};
}

struct Row
{
    InstanceState state;
    StateWaits waits;
};

// One row a state.
constexpr Row kTable[] = {
    {S::Proxy, Waits(kNoTimer, kNoTimer, kNothing)},
    {S::PreviousWait,
     Waits({W::PollPrevious, &DaemonTimings::launchLockWait, 0, kPreviousPollSeconds}, kNoTimer, kLifeLock)},
    {S::Settling, Waits({W::Settled, &DaemonTimings::launchSettle, 0, 0}, kNoTimer, kNothing)},
    {S::LockPoll, Waits({W::PollLaunchLock, &DaemonTimings::launchLockWait, 0, kLockPollSeconds}, kNoTimer,
                        kLaunchLock | kAttachWatch)},
    {S::Verify, Waits({W::Verified, &DaemonTimings::launchVerify, 0, 0}, kNoTimer, kAttachWatch)},
    {S::ConnectWait, Waits({W::ConnectTimedOut, &DaemonTimings::connectTimeout, 0, 0}, kNoTimer,
                           kProcessEnd | kAttachWatch | kAttachPolled)},
    {S::Ready, Waits(kNoTimer, kNoTimer, kProcessEnd | kAttachWatch | kAttachPolled)},
    {S::Stopping, Waits(kStopTimer, kKillTimer, kProcessEnd)},
    {S::Ending, Waits(kStopTimer, kKillTimer, kProcessEnd)},
    {S::AttachFailed, Waits(kStopTimer, kKillTimer, kProcessEnd)},
    {S::Lost, Waits(kNoTimer, kNoTimer, kNothing)},
    {S::Closed, Waits(kNoTimer, kNoTimer, kNothing)},
};

// A timer or source of the loop stopped and dropped (it may be its own callback that asks).
template <class Handle> void LetGo(std::shared_ptr<Handle>& handle)
{
    if (handle) {
        handle->invalidate();
        handle.reset();
    }
}

} // namespace

// Looks the state up in kTable, which has a row for every InstanceState. Any other value gets the
// Proxy row, which arms and holds nothing.
const StateWaits& StateWaitsOf(InstanceState state)
{
    for (const Row& row : kTable)
        if (row.state == state)
            return row.waits;
    return kTable[0].waits;
}

const char* WaitStepName(WaitStep step)
{
    switch (step) {
    case W::None:
        return "none";
    case W::PollPrevious:
        return "poll previous";
    case W::Settled:
        return "settled";
    case W::PollLaunchLock:
        return "poll launch lock";
    case W::Verified:
        return "verified";
    case W::ConnectTimedOut:
        return "connect timed out";
    case W::StopTimedOut:
        return "stop timed out";
    case W::KillTimedOut:
        return "kill timed out";
    case W::PollAttach:
        return "poll attach";
    case W::AttachSettled:
        return "attach settled";
    }
    return "?";
}

const char* AttachWatchName(AttachWatch watch)
{
    switch (watch) {
    case AttachWatch::None:
        return "none";
    case AttachWatch::Locked:
        return "locked";
    case AttachWatch::Polling:
        return "polling";
    case AttachWatch::Settling:
        return "settling";
    case AttachWatch::Unsettled:
        return "unsettled";
    }
    return "?";
}

// Polling ticks every kAttachPollSeconds, first after 0.1 s, with no end of its own. Settling
// fires once after the launchVerify time. The other watches have no timer.
WaitStage AttachWatchTimer(AttachWatch watch)
{
    switch (watch) {
    case AttachWatch::Polling:
        return {W::PollAttach, nullptr, kAttachPollSeconds, kAttachPollSeconds};
    case AttachWatch::Settling:
        return {W::AttachSettled, &DaemonTimings::launchVerify, 0, 0};
    case AttachWatch::None:
    case AttachWatch::Locked:
    case AttachWatch::Unsettled:
        break;
    }
    return {};
}

bool AttachWatchHoldsLock(AttachWatch watch)
{
    return watch == AttachWatch::Locked || watch == AttachWatch::Polling;
}

InstanceWaits::InstanceWaits(std::function<QuenraDevice::RunLoop&()> loop, const DaemonTimings& timings,
                             Hooks hooks)
    : mLoop(loop), mTimings(timings), mHooks(std::move(hooks))
{
}

// mState is set first, because changeAttach checks the entered state's table. For example, Verify
// to ConnectWait with the attach Locked turns the watch to Polling. That arms the 0.1 s attach
// timer and keeps the lock open, though ConnectWait does not hold it.
void InstanceWaits::change(InstanceState from, InstanceState to, const Context& context)
{
    const StateWaits& left = StateWaitsOf(from);
    const StateWaits& entered = StateWaitsOf(to);
    mState = to;

    if (!entered.attachWatch)
        changeAttach(AttachWatch::None);
    else if (entered.attachPolled && mAttach == AttachWatch::Locked)
        changeAttach(AttachWatch::Polling);
    // The lock polled in the lock poll goes on open while the attach is watched.
    if (!entered.launchLock && !AttachWatchHoldsLock(mAttach))
        mLaunchLock.reset();
    if (entered.launchLock && !mLaunchLock)
        mLaunchLock.reset(
            ::open(context.launchLockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!entered.lifeLock)
        mLifeLock.reset();

    if (!entered.processEnd)
        cancelProcessEnd();
    else if (!mEndWatch && context.processFd >= 0)
        watchProcessEnd(context.processFd);

    // A timer is kept only when both states name the same non-None step, and it then goes on at
    // whatever stage it reached. So Stopping to Ending after SIGKILL keeps the kill's wait rather
    // than a new stop deadline.
    if (entered.timer.step == WaitStep::None || entered.timer.step != left.timer.step) {
        cancelTimer();
        if (entered.timer.step != WaitStep::None)
            armTimer(entered.timer);
    }
}

// Does nothing when the watch is unchanged, or when a watch other than None is asked for in a
// state whose table forbids one. The lock closes unless the new watch or the state holds it, so
// Polling to Settling in ConnectWait closes it and arms the verify timer.
void InstanceWaits::changeAttach(AttachWatch to)
{
    if (to == mAttach || (to != AttachWatch::None && !StateWaitsOf(mState).attachWatch))
        return;
    mAttach = to;
    LetGo(mAttachTimer);
    if (!AttachWatchHoldsLock(to) && !StateWaitsOf(mState).launchLock)
        mLaunchLock.reset();
    if (AttachWatchTimer(to).step != WaitStep::None)
        armAttachTimer();
}

void InstanceWaits::releaseAll()
{
    mAttach = AttachWatch::None;
    LetGo(mAttachTimer);
    cancelTimer();
    cancelProcessEnd();
    mLaunchLock.reset();
    mLifeLock.reset();
}

bool InstanceWaits::keepLifeLock(QuenraDevice::UniqueFd lock)
{
    // Refuses an invalid lock, and any lock in a state whose row does not hold the life lock (only
    // PreviousWait's does).
    if (!lock || !StateWaitsOf(mState).lifeLock)
        return false;
    mLifeLock = std::move(lock);
    return true;
}

QuenraDevice::UniqueFd InstanceWaits::handOverLifeLock()
{
    return std::move(mLifeLock);
}

void InstanceWaits::armTimer(const WaitStage& stage)
{
    mTimerStage = stage;
    // A poll first fires after `every` and then repeats, while a once stage fires after its whole
    // time. For LockPoll: ticks every 0.02 s until launchLockWait has passed, which pollIsOver
    // tells.
    const double time = stage.time(mTimings);
    mPollDeadline = QuenraDevice::SteadyClock::Real().now() + QuenraDevice::SteadyClock::After(time);
    mTimer = mLoop().addTimer(stage.every > 0 ? stage.every : time, stage.every, [this] { timerFired(); });
}

void InstanceWaits::timerFired()
{
    // Copied because cancelTimer clears mTimerStage and the hook may change the state.
    const WaitStage stage = mTimerStage;
    if (stage.every <= 0) {
        // Once: what the state waits for next is armed before the step runs, so that a step
        // that changes the state finds its own wait over.
        const StateWaits& waits = StateWaitsOf(mState);
        cancelTimer();
        // Only the state's own stage leads on. Stopping's StopTimedOut arms the 5 s KillTimedOut
        // before the hook kills, and KillTimedOut firing arms nothing more. A poll's timer is not
        // dropped here.
        if (stage.step == waits.timer.step && waits.then.step != WaitStep::None)
            armTimer(waits.then);
    }
    mHooks.step(stage.step);
}

void InstanceWaits::cancelTimer()
{
    LetGo(mTimer);
    mTimerStage = {};
}

void InstanceWaits::armAttachTimer()
{
    const WaitStage stage = AttachWatchTimer(mAttach);
    const double time = stage.time(mTimings);
    // The stage is captured by value, since mAttach may have changed by the time it fires.
    mAttachTimer = mLoop().addTimer(time, stage.every, [this, stage] {
        if (stage.every <= 0)
            LetGo(mAttachTimer);
        mHooks.step(stage.step);
    });
}

void InstanceWaits::watchProcessEnd(int fd)
{
    mEndWatch = mLoop().addDescriptorSource(fd, true, false, [this](bool, bool) {
        // Once: an ended process's pidfd stays readable.
        cancelProcessEnd();
        mHooks.processEnded();
    });
}

void InstanceWaits::cancelProcessEnd()
{
    LetGo(mEndWatch);
}

} // namespace qndd
