#pragma once

// What each state of an instance waits for (its timer, the plug-in process's end, the locks
// it holds), and InstanceWaits, which holds those handles for one instance: entering a state
// arms what the state waits for, leaving it lets go of what the next state does not hold too.
// The instance's state setter is its only caller for a change; nothing else arms or clears
// a wait.

#include "DaemonServices.h"
#include "InstanceState.h"

#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/SteadyClock.h"
#include "QuenraDevice/UniqueFd.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qndd {

// How often a launch looks whether the starting plug-in has let go of its instrument's lock.
constexpr double kLockPollSeconds = 0.02;
// How often a launch that waits for the instrument's previous plug-in looks whether it has ended.
constexpr double kPreviousPollSeconds = 0.05;
// How often a launched plug-in still attaching after the longest lock wait is looked at.
constexpr double kAttachPollSeconds = 0.1;
// How long a plug-in killed after ignoring SIGUSR1 is waited for.
constexpr double kKillWaitSeconds = 5.0;

// What the instance does when a wait's time is up (or at each tick of a poll).
enum class WaitStep
{
    None,
    PollPrevious,    // previous wait: is the instrument's previous plug-in gone?
    Settled,         // settling is over: the lock poll begins
    PollLaunchLock,  // lock poll: has the plug-in let go of its instrument's lock?
    Verified,        // verify: does the plug-in still run?
    ConnectTimedOut, // connect wait: the plug-in did not connect
    StopTimedOut,    // a stop: SIGUSR1 was ignored, SIGKILL
    KillTimedOut,    // a stop: not ended after SIGKILL either (still watched)
    PollAttach,      // the attach's watch: has the plug-in let go of the lock since?
    AttachSettled,   // the attach's watch: it let go; does it still run?
};

const char* WaitStepName(WaitStep step);

// One stage of a state's timer: `step` once after its time, or at every `every` seconds
// until its time is over (a poll).
struct WaitStage
{
    WaitStep step = WaitStep::None;
    double DaemonTimings::*setting = nullptr; // its time, when a setting
    double seconds = 0;                       // its time, when not
    double every = 0;                         // a poll's interval (0: once)

    double time(const DaemonTimings& timings) const { return setting ? timings.*setting : seconds; }
};

// What a state waits for, and what it holds.
struct StateWaits
{
    WaitStage timer;   // its timer (step None: none)
    WaitStage then;    // what the timer waits for next, once `timer` was up
    bool processEnd;   // the plug-in process's end (its pidfd), watched once
    bool launchLock;   // the instrument's lock the launch polls, opened on entry
    bool lifeLock;     // the plug-in life lock, from when the wait took it until the fork
    bool attachWatch;  // the attach's watch may go on in it
    bool attachPolled; // launched: an attach still locked is polled from it on
};

const StateWaits& StateWaitsOf(InstanceState state);

// The attach's watch, beside the state: a plug-in still holding its instrument's lock after
// the longest lock wait goes on as launched, and its attach is watched until it let go and
// still ran a moment later. Its end before that is a failed launch, not a crash.
enum class AttachWatch
{
    None,      // not watched: attached, or never past the lock wait still holding the lock
    Locked,    // it holds the lock (verify)
    Polling,   // it holds the lock, looked at every kAttachPollSeconds
    Settling,  // it let go: whether it still runs is looked at after QND_LAUNCH_VERIFY
    Unsettled, // it let go and had ended by then: watched until its end is seen
};

const char* AttachWatchName(AttachWatch watch);
// The attach's timer, when the watch has one (step None: none); whether it holds the lock.
WaitStage AttachWatchTimer(AttachWatch watch);
bool AttachWatchHoldsLock(AttachWatch watch);

class InstanceWaits
{
public:
    // `step`: a stage of the state's or the attach's timer is up (a poll's tick; whether its
    // time is over is pollIsOver). `processEnded`: the watched process ended (the watch is
    // let go of first).
    struct Hooks
    {
        std::function<void(WaitStep step)> step;
        std::function<void()> processEnded;
    };
    // What entering a state needs: the plug-in's pidfd (-1: none), the instrument's lock file.
    struct Context
    {
        int processFd = -1;
        std::string launchLockPath;
    };

    // `loop`: the loop the waits run on, asked for when one is armed.
    InstanceWaits(std::function<QuenraDevice::RunLoop&()> loop, const DaemonTimings& timings, Hooks hooks);
    ~InstanceWaits() { releaseAll(); }
    InstanceWaits(const InstanceWaits&) = delete;
    InstanceWaits& operator=(const InstanceWaits&) = delete;

    // The instance went from `from` to `to`: what `from` held and `to` does not is let go of,
    // what `to` waits for and is not armed yet is armed. A timer both wait for with the same
    // step goes on as it was (a stop that becomes an end keeps its deadline).
    void change(InstanceState from, InstanceState to, const Context& context);
    // The attach's watch changes (in a state whose table allows it).
    void changeAttach(AttachWatch to);
    // Everything let go of (the instance goes).
    void releaseAll();

    // The previous wait keeps the life lock the poll took (an invalid one: still busy).
    // False when it was not taken.
    bool keepLifeLock(QuenraDevice::UniqueFd lock);
    // The life lock handed on to the plug-in's fork (invalid when none is held).
    QuenraDevice::UniqueFd handOverLifeLock();

    AttachWatch attach() const { return mAttach; }
    int launchLock() const { return mLaunchLock.get(); }
    bool timerArmed() const { return mTimer != nullptr; }
    WaitStep timerStep() const { return mTimerStage.step; }
    bool attachTimerArmed() const { return mAttachTimer != nullptr; }
    bool watchesProcessEnd() const { return mEndWatch != nullptr; }
    bool holdsLifeLock() const { return static_cast<bool>(mLifeLock); }
    // The time of the state's poll is over.
    bool pollIsOver() const { return QuenraDevice::SteadyClock::Real().now() >= mPollDeadline; }

private:
    void armTimer(const WaitStage& stage);
    void timerFired();
    void cancelTimer();
    void armAttachTimer();
    void watchProcessEnd(int fd);
    void cancelProcessEnd();

    std::function<QuenraDevice::RunLoop&()> mLoop;
    const DaemonTimings& mTimings;
    Hooks mHooks;
    InstanceState mState = InstanceState::Proxy;

    std::shared_ptr<QuenraDevice::RunLoopTimer> mTimer;
    WaitStage mTimerStage;
    QuenraDevice::SteadyClock::TimePoint mPollDeadline;
    std::shared_ptr<QuenraDevice::RunLoopSource> mEndWatch;
    QuenraDevice::UniqueFd mLaunchLock;
    QuenraDevice::UniqueFd mLifeLock;
    AttachWatch mAttach = AttachWatch::None;
    std::shared_ptr<QuenraDevice::RunLoopTimer> mAttachTimer;
};

} // namespace qndd
