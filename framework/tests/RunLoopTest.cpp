/*
 * Exercises RunLoop through the process's main loop and per-thread loops: one-shot, repeating,
 * moved and invalidated timers, descriptor sources on pipes and sockets, signal sources,
 * cross-thread perform and stop, and nested runs from inside callbacks. Most tests drive the loop
 * in short runFor slices through RunUntil, so a loop that never delivers fails the test within a
 * bounded time instead of hanging it. Every test shares RunLoop::Main(). Source handles are held
 * in locals and go with each test's scope. The signal test depends on the signals being blocked
 * during static initialization, before any test thread exists.
 */
#include "QuenraDevice/RunLoop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using QuenraDevice::RunLoop;

namespace {

// The signals the signal test sends to the process, blocked before any thread starts, as a
// program does at the top of main(): a thread another test left running would otherwise
// take them, and their default action ends the process.
const bool kTestSignalsBlocked = [] {
    // This runs while statics are initialized, before any test creates a thread, so threads
    // started later take this mask with them.
    RunLoop::BlockSignals({SIGUSR1, SIGUSR2});
    return true;
}();

// Runs the loop until `done` holds or `limit` seconds pass; true when it held.
template <typename Predicate> bool RunUntil(RunLoop& loop, Predicate done, double limit = 10.0)
{
    // The deadline is fixed once. Each pass checks it before running another 20 ms slice, so with
    // the default 10 s limit a predicate that never holds gives up after about 500 slices.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        // Short slices keep the predicate checked often even when nothing fires.
        loop.runFor(0.02);
    }
    return true;
}

// Owns an anonymous pipe for the test's scope. A failed pipe() is recorded as a test failure and
// leaves both ends at -1.
struct Pipe
{
    Pipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~Pipe()
    {
        ::close(fds[0]);
        ::close(fds[1]);
    }
    int fds[2] = {-1, -1};
};

} // namespace

TEST(RunLoop, OneShotTimerFiresOnceAndIsThenInvalid)
{
    RunLoop& loop = RunLoop::Main();
    int fired = 0;
    // A delay of 0 with an interval of 0 makes a timer that is due at once and does not repeat.
    auto timer = loop.addTimer(0.0, 0.0, [&] { ++fired; });
    ASSERT_TRUE(RunUntil(loop, [&] { return fired > 0; }));
    // This extra 50 ms gives a second firing room to happen, so fired staying at 1 shows the timer
    // fires only once.
    loop.runFor(0.05);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(timer->isValid());
    timer->setNextFire(0.0); // a spent timer is not revived
    loop.runFor(0.05);
    EXPECT_EQ(fired, 1);
}

TEST(RunLoop, RepeatingTimerInvalidatedInItsOwnCallback)
{
    RunLoop& loop = RunLoop::Main();
    int fired = 0;
    std::shared_ptr<QuenraDevice::RunLoopTimer> timer;
    // The callback captures `timer` by reference, so it sees the handle assigned after addTimer
    // returns. At 10 ms intervals, the third firing invalidates the timer from inside its own
    // callback.
    timer = loop.addTimer(0.0, 0.01, [&] {
        if (++fired == 3)
            timer->invalidate();
    });
    ASSERT_TRUE(RunUntil(loop, [&] { return fired >= 3; }));
    // 100 ms leaves room for about ten more firings. fired staying at 3 shows that invalidating
    // from inside the callback stops the timer from being rescheduled.
    loop.runFor(0.1);
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(timer->isValid());
}

TEST(RunLoop, InvalidatedOrDroppedTimersNeverFireAndReleaseTheirCallback)
{
    RunLoop& loop = RunLoop::Main();
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    int fired = 0;
    // After `captured` is reset, this lambda holds the only owner of the int. So `watch` expiring
    // right after invalidate() shows the callback is destroyed at once, not on a later turn of the
    // loop.
    auto invalidated = loop.addTimer(0.0, 0.0, [&fired, captured] { ++fired; });
    // The handle is discarded at once. fired staying at 0 shows a timer whose last handle is gone
    // never fires.
    loop.addTimer(0.0, 0.0, [&] { ++fired; }); // dropped at once
    captured.reset();
    invalidated->invalidate();
    EXPECT_TRUE(watch.expired());
    loop.runFor(0.1);
    EXPECT_EQ(fired, 0);
}

TEST(RunLoop, MovedTimerFiresAtItsNewDate)
{
    RunLoop& loop = RunLoop::Main();
    bool early = false;
    bool late = false;
    auto moved = loop.addTimer(0.0, 0.0, [&] { late = true; });
    // The timer is moved from "due now" to 0.3 s out before the loop runs. The 0.1 s probe sets
    // `early` only while `late` is still false, so `early` being true means the timer did not fire
    // at its first date.
    moved->setNextFire(0.3);
    auto probe = loop.addTimer(0.1, 0.0, [&] { early = !late; });
    ASSERT_TRUE(RunUntil(loop, [&] { return late; }));
    EXPECT_TRUE(early) << "the moved timer fired at its first date";

    // A one-shot timer moved from inside its callback fires again.
    int fired = 0;
    std::shared_ptr<QuenraDevice::RunLoopTimer> again;
    // On its first firing, this one-shot timer reschedules itself 10 ms out from inside the
    // callback. It then fires a second time and is spent afterwards.
    again = loop.addTimer(0.0, 0.0, [&] {
        if (++fired == 1)
            again->setNextFire(0.01);
    });
    ASSERT_TRUE(RunUntil(loop, [&] { return fired == 2; }));
    EXPECT_FALSE(again->isValid());
}

TEST(RunLoop, DescriptorSourceReportsReadinessUntilInvalidated)
{
    RunLoop& loop = RunLoop::Main();
    Pipe pipe;
    std::string received;
    std::shared_ptr<QuenraDevice::RunLoopSource> source;
    // The read end is watched for reading only, so each callback must report readable and not
    // writable. Each callback reads up to 16 bytes, and the source invalidates itself once "abcd"
    // has arrived.
    source = loop.addDescriptorSource(pipe.fds[0], true, false, [&](bool readable, bool writable) {
        EXPECT_TRUE(readable);
        EXPECT_FALSE(writable);
        char buffer[16];
        const ssize_t count = ::read(pipe.fds[0], buffer, sizeof buffer);
        if (count > 0)
            received.append(buffer, static_cast<size_t>(count));
        if (received == "abcd")
            source->invalidate();
    });
    ASSERT_TRUE(source);
    ASSERT_EQ(::write(pipe.fds[1], "ab", 2), 2);
    ASSERT_TRUE(RunUntil(loop, [&] { return received == "ab"; }));
    ASSERT_EQ(::write(pipe.fds[1], "cd", 2), 2);
    ASSERT_TRUE(RunUntil(loop, [&] { return received == "abcd"; }));
    // "ef" is written after the source invalidated itself. `received` staying "abcd" shows no
    // further callback, and the two bytes are still in the pipe to be read below.
    ASSERT_EQ(::write(pipe.fds[1], "ef", 2), 2);
    loop.runFor(0.1);
    EXPECT_EQ(received, "abcd");
    EXPECT_FALSE(source->isValid());
    // The loop watched a copy: the caller's descriptor is still open.
    char rest[2];
    EXPECT_EQ(::read(pipe.fds[0], rest, 2), 2);

    int writable = 0;
    // The write end of a nearly empty pipe is writable without any write. `seen` takes the count
    // when the only handle is reset, and the 50 ms run after it must add nothing.
    auto writer = loop.addDescriptorSource(pipe.fds[1], false, true,
                                           [&](bool, bool canWrite) { writable += canWrite ? 1 : 0; });
    ASSERT_TRUE(RunUntil(loop, [&] { return writable > 0; }));
    writer.reset();
    const int seen = writable;
    loop.runFor(0.05);
    EXPECT_EQ(writable, seen);
}

TEST(RunLoop, SignalsAreDeliveredOnTheLoop)
{
    ASSERT_TRUE(kTestSignalsBlocked);
    RunLoop& loop = RunLoop::Main();
    std::vector<int> received;
    auto usr1 = loop.addSignalSource(SIGUSR1, [&](int signal) {
        // The callback runs on the loop's own thread, although the signal is raised from another
        // thread.
        EXPECT_TRUE(loop.isCurrent());
        received.push_back(signal);
    });
    ASSERT_TRUE(usr1);
    // A signal set to be ignored is still delivered to its source.
    std::signal(SIGUSR2, SIG_IGN);
    auto usr2 = loop.addSignalSource(SIGUSR2, [&](int signal) { received.push_back(signal); });
    // Both signals are blocked in every thread, so they stay pending for the loop's signal sources
    // rather than taking their default action.
    std::thread sender([] {
        ::kill(::getpid(), SIGUSR1);
        ::kill(::getpid(), SIGUSR2);
    });
    sender.join();
    ASSERT_TRUE(RunUntil(loop, [&] { return received.size() == 2; }));
    std::sort(received.begin(), received.end()); // two sources: either may come first
    EXPECT_EQ(received, (std::vector<int>{SIGUSR1, SIGUSR2}));

    usr1->invalidate();
    ::kill(::getpid(), SIGUSR1); // stays pending, blocked: the process lives on
    loop.runFor(0.05);
    EXPECT_EQ(received.size(), 2u);

    // A forked child about to exec another program gets the signals back.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reads its mask back after UnblockSignalsForChild: passing a null new set to
    // sigprocmask only reads the mask. It exits with 1 if either test signal is still blocked,
    // else with 0, which the parent expects.
    if (child == 0) {
        RunLoop::UnblockSignalsForChild();
        sigset_t mask;
        sigprocmask(SIG_SETMASK, nullptr, &mask);
        ::_exit(sigismember(&mask, SIGUSR1) || sigismember(&mask, SIGUSR2) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(RunLoop, PerformFromAnotherThreadWakesTheLoop)
{
    RunLoop& loop = RunLoop::Main();
    std::atomic<bool> ranOnLoop{false};
    // Current() on this thread gives a loop of its own, not Main.
    std::thread other([&] {
        EXPECT_FALSE(loop.isCurrent());
        EXPECT_NE(&RunLoop::Current(), &loop);
        // perform queues the block for the main loop from this thread. Run with true as the second
        // argument, runFor is expected to return HandledSource once the block has run, long before
        // its 60 s limit.
        loop.perform([&] { ranOnLoop = loop.isCurrent(); });
    });
    // Far longer than the test may take: only the perform returns it.
    EXPECT_EQ(loop.runFor(60.0, true), RunLoop::RunResult::HandledSource);
    other.join();
    EXPECT_TRUE(ranOnLoop);

    // The stopper waits until run() has begun, so its stop() ends this run rather than landing
    // before it.
    std::thread stopper([&] {
        while (!loop.isRunning())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        loop.perform([] {});
        loop.stop();
    });
    loop.run();
    stopper.join();
}

TEST(RunLoop, RunForReturnsOnTimeAndStopEndsTheInnermostRun)
{
    RunLoop& loop = RunLoop::Main();
    const auto start = std::chrono::steady_clock::now();
    // Nothing is due, so the run must report TimedOut after at least 50 ms and well within 5 s.
    EXPECT_EQ(loop.runFor(0.05), RunLoop::RunResult::TimedOut);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(elapsed, 0.05);
    EXPECT_LT(elapsed, 5.0);

    // Stale internal wake-ups do not count as a handled source.
    loop.stop();
    EXPECT_EQ(loop.runFor(0.0, true), RunLoop::RunResult::TimedOut);

    RunLoop::RunResult inner = RunLoop::RunResult::Finished;
    bool outerContinued = false;
    // The queued stop ends only the nested runFor(60), which therefore returns Stopped. The outer
    // run() then continues, runs the second perform, and that perform's stop ends it with
    // outerContinued set.
    auto timer = loop.addTimer(0.0, 0.0, [&] {
        loop.perform([&] { loop.stop(); });
        inner = loop.runFor(60.0);
        loop.perform([&] {
            outerContinued = true;
            loop.stop();
        });
    });
    loop.run();
    EXPECT_EQ(inner, RunLoop::RunResult::Stopped);
    EXPECT_TRUE(outerContinued);
}

TEST(RunLoop, InvalidateFromAnotherThreadStopsFurtherCallbacks)
{
    RunLoop& loop = RunLoop::Main();
    std::atomic<int> fired{0};
    // The timer repeats every 1 ms. The other thread invalidates it after three firings, records
    // the count right after invalidate() returns, and then stops the loop. The 30 s guard stops
    // the loop if that perform never runs.
    auto timer = loop.addTimer(0.0, 0.001, [&] { ++fired; });
    std::atomic<int> atInvalidate{-1};
    std::thread other([&] {
        while (fired < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        timer->invalidate();
        atInvalidate = fired.load();
        loop.perform([&] { loop.stop(); });
    });
    auto guard = loop.addTimer(30.0, 0.0, [&] { loop.stop(); });
    loop.run();
    other.join();
    loop.runFor(0.05);
    // Equal counts mean no firing was counted after invalidate() returned on the other thread,
    // including during the extra 50 ms run.
    EXPECT_EQ(fired.load(), atInvalidate.load());
}

TEST(RunLoop, ThreadLoopsAreTheirOwn)
{
    RunLoop& main = RunLoop::Main();
    EXPECT_TRUE(main.isCurrent());
    EXPECT_EQ(&RunLoop::Current(), &main);
    std::thread worker([&] {
        // A fresh thread has no loop until Current() makes one. CurrentIfAny then returns that
        // loop, while Main() still names the main loop.
        EXPECT_EQ(RunLoop::CurrentIfAny(), nullptr);
        RunLoop& own = RunLoop::Current();
        EXPECT_EQ(RunLoop::CurrentIfAny(), &own);
        EXPECT_TRUE(own.isCurrent());
        EXPECT_EQ(&RunLoop::Main(), &main);
        bool fired = false;
        auto timer = own.addTimer(0.0, 0.0, [&] { fired = true; });
        EXPECT_TRUE(RunUntil(own, [&] { return fired; }));
    });
    worker.join();
}

TEST(RunLoop, CallbacksThatRunTheLoopAgainKeepTheirSourcesAlive)
{
    // As a command handler does that runs the loop once from inside a callback.
    RunLoop& loop = RunLoop::Main();
    int fired = 0;
    int depth = 0;
    int maxDepth = 0;
    // The first firing runs the loop for 50 ms inside its own callback, and the 5 ms timer comes
    // due in that time. maxDepth staying at 1 shows the timer was not fired while its callback was
    // still running, and RunUntil shows firing resumes afterwards, up to 4.
    auto timer = loop.addTimer(0.0, 0.005, [&] {
        maxDepth = std::max(maxDepth, ++depth);
        if (++fired == 1)
            loop.runFor(0.05); // the timer comes due meanwhile
        --depth;
    });
    ASSERT_TRUE(RunUntil(loop, [&] { return fired >= 4; }));
    EXPECT_EQ(maxDepth, 1) << "a timer fired inside its own callback";

    int readable = 0;
    int writable = 0;
    int socketPair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, socketPair), 0);
    ASSERT_EQ(::write(socketPair[1], "x", 1), 1);
    // One byte is queued, so this end starts out readable and writable. The first readable
    // callback consumes the byte and then runs the loop again. writable reaching 2 shows the
    // source keeps reporting after a callback that re-entered the loop.
    auto source = loop.addDescriptorSource(socketPair[0], true, true, [&](bool canRead, bool canWrite) {
        if (canRead && ++readable == 1) {
            char byte;
            EXPECT_EQ(::read(socketPair[0], &byte, 1), 1);
            loop.runFor(0.05); // writable meanwhile
        }
        writable += canWrite ? 1 : 0;
    });
    ASSERT_TRUE(RunUntil(loop, [&] { return writable >= 2; }));
    source.reset();
    ::close(socketPair[0]);
    ::close(socketPair[1]);
}
