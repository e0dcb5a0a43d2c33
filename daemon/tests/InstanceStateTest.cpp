#include "InstanceState.h"
#include "InstanceWaits.h"

#include "QuenraDevice/Testing/QnddProcess.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using qndd::AttachWatch;
using qndd::InstanceState;
using qndd::InstanceStateMayChange;
using qndd::InstanceStateName;
using qndd::InstanceWaits;
using qndd::WaitStep;
using QuenraDevice::RunLoop;

namespace {

constexpr InstanceState kAll[] = {
    InstanceState::Proxy,    InstanceState::Settling,    InstanceState::LockPoll,
    InstanceState::Verify,   InstanceState::ConnectWait, InstanceState::Ready,
    InstanceState::Stopping, InstanceState::Ending,      InstanceState::AttachFailed,
    InstanceState::Lost,     InstanceState::Closed,      InstanceState::PreviousWait,
};

// The first cell of each row of the architecture's table of instance states.
std::set<std::string> DocumentedStates()
{
    std::ifstream file(QND_ARCHITECTURE_DOC);
    std::stringstream text;
    text << file.rdbuf();
    const std::string whole = text.str();
    std::set<std::string> states;
    std::size_t at = whole.find("| state | entered by | a command | left by |");
    if (at == std::string::npos)
        return states;
    at = whole.find('\n', whole.find('\n', at) + 1) + 1; // past the heading and its rule
    while (at < whole.size() && whole[at] == '|') {
        const std::size_t end = whole.find('|', at + 1);
        std::string cell = whole.substr(at + 1, end - at - 1);
        cell = cell.substr(cell.find_first_not_of(' '));
        cell = cell.substr(0, cell.find(" (")); // "proxy (no process)"
        cell = cell.substr(0, cell.find_last_not_of(' ') + 1);
        states.insert(cell);
        at = whole.find('\n', at) + 1;
    }
    return states;
}

} // namespace

TEST(InstanceStateTest, TheArchitectureTableNamesEveryStateAndNoOther)
{
    std::set<std::string> named;
    for (InstanceState state : kAll)
        named.insert(InstanceStateName(state));
    EXPECT_EQ(DocumentedStates(), named);
}

TEST(InstanceStateTest, OnlyTheTablesChangesAreAllowed)
{
    struct Change
    {
        InstanceState from;
        InstanceState to;
        bool allowed;
    };
    using S = InstanceState;
    const Change cases[] = {
        // A launch through to a plug-in that takes commands, and its two ways to end.
        {S::Proxy, S::Settling, true},
        {S::Settling, S::LockPoll, true},
        {S::LockPoll, S::Verify, true},
        {S::Verify, S::ConnectWait, true},
        {S::ConnectWait, S::Ready, true},
        {S::Verify, S::Ready, true},
        {S::Verify, S::Proxy, true},
        {S::ConnectWait, S::Proxy, true},
        {S::Ready, S::Stopping, true},
        {S::Stopping, S::Proxy, true},
        {S::Ready, S::Ending, true},
        {S::Stopping, S::Ending, true},
        {S::Ending, S::Lost, true},
        {S::Ready, S::Lost, true},
        {S::Ready, S::AttachFailed, true},
        {S::AttachFailed, S::Proxy, true},
        {S::AttachFailed, S::Ending, true},
        {S::Settling, S::Closed, true},
        {S::Lost, S::Closed, true},
        // A launch that waits for the instrument's previous plug-in forks once it has let go.
        {S::Proxy, S::PreviousWait, true},
        {S::PreviousWait, S::Settling, true},
        {S::PreviousWait, S::Proxy, true},
        {S::PreviousWait, S::Ready, false},
        // No skipped launch step, no way back into a launch, no lost plug-in revived.
        {S::Proxy, S::Ready, false},
        {S::Settling, S::Verify, false},
        {S::Ready, S::Settling, false},
        {S::Ready, S::ConnectWait, false},
        {S::Stopping, S::Ready, false},
        {S::Stopping, S::AttachFailed, false},
        {S::Ending, S::Proxy, false},
        {S::ConnectWait, S::AttachFailed, false},
        {S::Lost, S::Proxy, false},
        {S::Closed, S::Proxy, false},
        {S::Ready, S::Ready, false},
    };
    for (const Change& change : cases)
        EXPECT_EQ(InstanceStateMayChange(change.from, change.to), change.allowed)
            << InstanceStateName(change.from) << " -> " << InstanceStateName(change.to);
}

TEST(InstanceStateTest, EachStateWaitsForItsOwnThings)
{
    struct Row
    {
        InstanceState state;
        WaitStep timer;  // what its timer's time being up does
        WaitStep then;   // and what the timer waits for after that
        double seconds;  // the timer's time, with the default timings
        bool processEnd; // the plug-in's end watched
        bool launchLock; // the instrument's lock opened on entry
        bool lifeLock;   // the life lock kept once taken
        bool attach;     // the attach's watch may go on
        bool polled;     // an attach still locked is polled
    };
    using S = InstanceState;
    using W = WaitStep;
    const DaemonTimings timings;
    const Row rows[] = {
        {S::Proxy, W::None, W::None, 0, false, false, false, false, false},
        {S::PreviousWait, W::PollPrevious, W::None, timings.launchLockWait, false, false, true, false, false},
        {S::Settling, W::Settled, W::None, timings.launchSettle, false, false, false, false, false},
        {S::LockPoll, W::PollLaunchLock, W::None, timings.launchLockWait, false, true, false, true, false},
        {S::Verify, W::Verified, W::None, timings.launchVerify, false, false, false, true, false},
        {S::ConnectWait, W::ConnectTimedOut, W::None, timings.connectTimeout, true, false, false, true, true},
        {S::Ready, W::None, W::None, 0, true, false, false, true, true},
        {S::Stopping, W::StopTimedOut, W::KillTimedOut, timings.shutdownDeadline, true, false, false, false,
         false},
        {S::Ending, W::StopTimedOut, W::KillTimedOut, timings.shutdownDeadline, true, false, false, false,
         false},
        {S::AttachFailed, W::StopTimedOut, W::KillTimedOut, timings.shutdownDeadline, true, false, false,
         false, false},
        {S::Lost, W::None, W::None, 0, false, false, false, false, false},
        {S::Closed, W::None, W::None, 0, false, false, false, false, false},
    };
    ASSERT_EQ(std::size(rows), std::size(kAll));
    for (const Row& row : rows) {
        SCOPED_TRACE(InstanceStateName(row.state));
        const qndd::StateWaits& waits = qndd::StateWaitsOf(row.state);
        EXPECT_EQ(waits.timer.step, row.timer) << qndd::WaitStepName(waits.timer.step);
        EXPECT_EQ(waits.then.step, row.then) << qndd::WaitStepName(waits.then.step);
        EXPECT_EQ(waits.timer.time(timings), row.seconds);
        EXPECT_EQ(waits.processEnd, row.processEnd);
        EXPECT_EQ(waits.launchLock, row.launchLock);
        EXPECT_EQ(waits.lifeLock, row.lifeLock);
        EXPECT_EQ(waits.attachWatch, row.attach);
        EXPECT_EQ(waits.attachPolled, row.polled);
    }
    // The polls look often, the stop's kill is waited for after its deadline.
    EXPECT_EQ(qndd::StateWaitsOf(S::PreviousWait).timer.every, qndd::kPreviousPollSeconds);
    EXPECT_EQ(qndd::StateWaitsOf(S::LockPoll).timer.every, qndd::kLockPollSeconds);
    EXPECT_EQ(qndd::StateWaitsOf(S::Stopping).then.time(timings), qndd::kKillWaitSeconds);
}

namespace {

// One instance's waits on this thread's loop, with what they reported; the process's end
// is an eventfd the test makes readable, the instrument's lock a file of its own.
class WaitsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char path[] = "/tmp/qnd-instance-waits-XXXXXX";
        const int fd = ::mkstemp(path);
        ASSERT_GE(fd, 0);
        ::close(fd);
        mContext.launchLockPath = path;
        mEnd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(mEnd, 0);
        mContext.processFd = mEnd;
    }
    void TearDown() override
    {
        mWaits.releaseAll();
        ::unlink(mContext.launchLockPath.c_str());
        ::close(mEnd);
    }

    // Changes like the instance's setter, from the state the fixture is in.
    void enter(InstanceState to)
    {
        ASSERT_TRUE(InstanceStateMayChange(mState, to))
            << InstanceStateName(mState) << " -> " << InstanceStateName(to);
        mWaits.change(mState, to, mContext);
        mState = to;
    }
    // Runs the loop until `count` reports came (false when they did not in time).
    bool runUntil(std::size_t count)
    {
        for (int turns = 0; mSteps.size() + mEnded < count && turns < 1000; ++turns)
            RunLoop::Current().runFor(kEventSeconds / 1000, true);
        return mSteps.size() + mEnded >= count;
    }

    DaemonTimings mTimings;
    std::vector<WaitStep> mSteps;
    std::size_t mEnded = 0;
    InstanceWaits mWaits{[]() -> RunLoop& { return RunLoop::Current(); },
                         mTimings,
                         {[this](WaitStep step) { mSteps.push_back(step); }, [this] { ++mEnded; }}};
    InstanceWaits::Context mContext;
    InstanceState mState = InstanceState::Proxy;
    int mEnd = -1;
};

} // namespace

// A launch whose plug-in still holds its instrument's lock after the lock wait, through to
// its end: what each change arms, keeps and lets go of.
TEST_F(WaitsFixture, EnteringAStateArmsItsWaitsAndLeavingItLetsGoOfThem)
{
    struct Step
    {
        InstanceState to;
        AttachWatch attach; // after the change
        WaitStep timer;
        bool processEnd;
        bool launchLock;
        bool attachTimer;
    };
    using S = InstanceState;
    using A = AttachWatch;
    using W = WaitStep;
    const Step steps[] = {
        {S::Settling, A::None, W::Settled, false, false, false},
        // Past the lock wait, still holding the lock: the lock goes on open through verify,
        // and is polled once launched.
        {S::LockPoll, A::Locked, W::PollLaunchLock, false, true, false},
        {S::Verify, A::Locked, W::Verified, false, true, false},
        {S::ConnectWait, A::Polling, W::ConnectTimedOut, true, true, true},
        {S::Ready, A::Polling, W::None, true, true, true},
        // A stop ends the attach's watch and its lock; the process's end stays watched.
        {S::AttachFailed, A::None, W::StopTimedOut, true, false, false},
        {S::Ending, A::None, W::StopTimedOut, true, false, false},
        {S::Lost, A::None, W::None, false, false, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(InstanceStateName(step.to));
        enter(step.to);
        if (step.to == S::LockPoll)
            mWaits.changeAttach(A::Locked);
        EXPECT_EQ(mWaits.attach(), step.attach) << qndd::AttachWatchName(mWaits.attach());
        EXPECT_EQ(mWaits.timerArmed(), step.timer != W::None);
        EXPECT_EQ(mWaits.timerStep(), step.timer) << qndd::WaitStepName(mWaits.timerStep());
        EXPECT_EQ(mWaits.watchesProcessEnd(), step.processEnd);
        EXPECT_EQ(mWaits.launchLock() >= 0, step.launchLock);
        EXPECT_EQ(mWaits.attachTimerArmed(), step.attachTimer);
        EXPECT_FALSE(mWaits.holdsLifeLock());
    }
}

TEST_F(WaitsFixture, TheLockPollsLockGoesWithItUnlessTheAttachIsWatched)
{
    enter(InstanceState::Settling);
    enter(InstanceState::LockPoll);
    ASSERT_GE(mWaits.launchLock(), 0);
    enter(InstanceState::Verify);
    EXPECT_LT(mWaits.launchLock(), 0);

    mState = InstanceState::Settling;
    enter(InstanceState::LockPoll);
    mWaits.changeAttach(AttachWatch::Locked);
    enter(InstanceState::Verify);
    ASSERT_GE(mWaits.launchLock(), 0);
    // It let go: the lock is closed, and whether it still runs is looked at later.
    mWaits.changeAttach(AttachWatch::Settling);
    EXPECT_LT(mWaits.launchLock(), 0);
    EXPECT_TRUE(mWaits.attachTimerArmed());
    // Its launch failed meanwhile: back to a proxy, nothing left armed.
    enter(InstanceState::Proxy);
    EXPECT_EQ(mWaits.attach(), AttachWatch::None);
    EXPECT_FALSE(mWaits.attachTimerArmed());
    EXPECT_FALSE(mWaits.timerArmed());
}

TEST_F(WaitsFixture, OnlyThePreviousWaitKeepsTheLifeLockUntilItIsHandedOn)
{
    const auto lock = [this] {
        return QuenraDevice::UniqueFd(::open(mContext.launchLockPath.c_str(), O_RDONLY | O_CLOEXEC));
    };
    EXPECT_FALSE(mWaits.keepLifeLock(lock())); // a proxy holds none
    enter(InstanceState::PreviousWait);
    EXPECT_FALSE(mWaits.keepLifeLock(QuenraDevice::UniqueFd())); // still busy
    EXPECT_TRUE(mWaits.keepLifeLock(lock()));
    EXPECT_TRUE(mWaits.holdsLifeLock());
    EXPECT_TRUE(mWaits.handOverLifeLock());
    EXPECT_FALSE(mWaits.holdsLifeLock());
    // Given up: the lock it took goes with the wait.
    EXPECT_TRUE(mWaits.keepLifeLock(lock()));
    enter(InstanceState::Proxy);
    EXPECT_FALSE(mWaits.holdsLifeLock());
    EXPECT_FALSE(mWaits.timerArmed());
}

TEST_F(WaitsFixture, AStopsDeadlineIsFollowedByTheKillsWaitAndKeptWhenItBecomesAnEnd)
{
    mTimings.shutdownDeadline = 0.01;
    enter(InstanceState::Settling);
    enter(InstanceState::Ending);
    ASSERT_TRUE(runUntil(1));
    EXPECT_EQ(mSteps, std::vector<WaitStep>{WaitStep::StopTimedOut});
    EXPECT_EQ(mWaits.timerStep(), WaitStep::KillTimedOut);
    enter(InstanceState::Lost);
    EXPECT_FALSE(mWaits.timerArmed());

    // A stop that becomes an end keeps the kill's wait it had.
    mSteps.clear();
    mState = InstanceState::Ready;
    enter(InstanceState::Stopping);
    ASSERT_TRUE(runUntil(1));
    enter(InstanceState::Ending);
    EXPECT_EQ(mWaits.timerStep(), WaitStep::KillTimedOut);
}

TEST_F(WaitsFixture, TheProcessEndIsReportedOnceAndWatchedAgainByAStop)
{
    enter(InstanceState::Settling);
    enter(InstanceState::LockPoll);
    enter(InstanceState::Verify);
    enter(InstanceState::Ready);
    ASSERT_TRUE(mWaits.watchesProcessEnd());
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(mEnd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    ASSERT_TRUE(runUntil(1));
    EXPECT_EQ(mEnded, 1u);
    // Still readable, but let go of: a bound plug-in's end comes through its connection.
    EXPECT_FALSE(mWaits.watchesProcessEnd());
    RunLoop::Current().runFor(0.05);
    EXPECT_EQ(mEnded, 1u);
    // The stop that follows watches it again, and sees it at once.
    enter(InstanceState::Stopping);
    EXPECT_TRUE(mWaits.watchesProcessEnd());
    ASSERT_TRUE(runUntil(2));
    EXPECT_EQ(mEnded, 2u);
}

TEST_F(WaitsFixture, APollTicksUntilItsTimeIsOver)
{
    mTimings.launchLockWait = 1.0; // long beside the two statements before its first check
    enter(InstanceState::PreviousWait);
    EXPECT_FALSE(mWaits.pollIsOver());
    ASSERT_TRUE(runUntil(2));
    EXPECT_EQ(mSteps[0], WaitStep::PollPrevious);
    EXPECT_EQ(mSteps[1], WaitStep::PollPrevious);
    while (!mWaits.pollIsOver())
        ASSERT_TRUE(runUntil(mSteps.size() + 1));
    EXPECT_TRUE(mWaits.timerArmed()); // the step that sees it over ends the wait, not the timer
    enter(InstanceState::Proxy);
    const std::size_t seen = mSteps.size();
    RunLoop::Current().runFor(0.15);
    EXPECT_EQ(mSteps.size(), seen);
}
