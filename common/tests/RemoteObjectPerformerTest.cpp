/*
 * Drives RemoteObjectPerformer through test subclasses that count live instances and record
 * whether perform ran on the main run loop. A performer scheduled on the main thread runs before
 * schedule returns. One scheduled from another thread runs on a later turn of the main loop, which
 * the test thread pumps with RunMainUntil. With false, schedule leaves the performer to release
 * itself. With true, the caller keeps its reference and must release it.
 */
#include "qnd/common/RemoteObjectPerformer.h"

#include <QuenraDevice/QNLog.h>
#include <QuenraDevice/RunLoop.h>
#include <QuenraDevice/Settings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

using QuenraDevice::RemoteObjectPerformer;
using QuenraDevice::RunLoop;

namespace {

// Counts TestPerformer instances alive, so a test can tell when a performer released itself.
std::atomic<int> gLive{0};

class TestPerformer : public RemoteObjectPerformer
{
public:
    explicit TestPerformer(std::function<void()> work) : mWork(std::move(work)) { ++gLive; }
    ~TestPerformer() override { --gLive; }
    void perform() override
    {
        // Checked by the waiting-scheduler test.
        ranOnMainLoop = RunLoop::Main().isCurrent();
        mWork();
        performed = true;
    }
    std::atomic<bool> performed{false};
    std::atomic<bool> ranOnMainLoop{false};

private:
    std::function<void()> mWork;
};

// Pumps the main loop in 20 ms turns until done holds or 15 s pass, then reports done once more so
// a late success still counts.
template <typename Predicate> bool RunMainUntil(Predicate done)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!done() && std::chrono::steady_clock::now() < end)
        RunLoop::Main().runFor(0.02);
    return done();
}

} // namespace

TEST(RemoteObjectPerformer, OnTheMainThreadRunsBeforeScheduleReturns)
{
    gLive = 0;
    bool ran = false;
    auto* performer = new TestPerformer([&] { ran = true; });
    // On the main thread the work runs inside schedule. The performer then drops its own
    // reference, which destroys it.
    performer->schedule(false);
    EXPECT_TRUE(ran);
    EXPECT_EQ(gLive, 0) << "a fire-and-forget performer releases itself";

    auto* kept = new TestPerformer([] {});
    kept->schedule(true);
    EXPECT_TRUE(kept->performed);
    EXPECT_EQ(gLive, 1);
    kept->release();
    EXPECT_EQ(gLive, 0);
}

TEST(RemoteObjectPerformer, FromAnotherThreadRunsOnALaterTurnOfTheMainLoop)
{
    // Points logging at a fresh directory at trace level, so the log written under the app name
    // can be searched for the performer's messages.
    char pattern[] = "/tmp/qndperf-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    ::setenv("QND_LOG_DIR", dir.c_str(), 1);
    ::setenv("QND_LOG_LEVEL", "trace", 1);
    QuenraDevice::Settings::Reload();
    QNLogReloadSettings();
    QUENRA_DEVICE_APP_NAME = "perftest";

    gLive = 0;
    RunLoop::Main(); // the main loop belongs to this thread whoever asks first
    auto* performer = new TestPerformer([] {});
    auto* ignoredLoop = new TestPerformer([] {});
    std::thread other([&] {
        performer->schedule(false);
        // This is aimed at the other thread's loop, which never runs. The test still expects it
        // destroyed by pumping the main loop alone.
        ignoredLoop->scheduleOnRunLoop(&RunLoop::Current(), false);
    });
    other.join(); // the scheduling thread did not wait for the work
    EXPECT_FALSE(performer->performed);
    // Zero live performers means both ran and released themselves on the main loop.
    ASSERT_TRUE(RunMainUntil([] { return gLive == 0; }));

    std::ifstream in(dir + "/perftest.log");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("[RemoteObjectPerformer] - scheduling performer {"), std::string::npos) << text;
    EXPECT_NE(text.find("[RemoteObjectPerformer] - performing {"), std::string::npos);
    EXPECT_NE(text.find("[RemoteObjectPerformer] - performed {"), std::string::npos);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Whatever a fire-and-forget performer holds (a plug-in's reference) is given back on the
// main loop in the turn that ran it: the scheduling thread must never be left holding the
// last reference. Each round hands a performer over and waits for its work only, which is
// when the scheduling thread would still be inside schedule().
TEST(RemoteObjectPerformer, AFireAndForgetPerformerFromAnotherThreadEndsOnTheMainLoop)
{
    class EndsWhere : public RemoteObjectPerformer
    {
    public:
        EndsWhere(std::atomic<int>& performed, std::atomic<int>& endedElsewhere)
            : mPerformed(performed), mEndedElsewhere(endedElsewhere)
        {
        }
        ~EndsWhere() override
        {
            // Any destruction off the main loop means the scheduling thread held the last
            // reference.
            if (!RunLoop::Main().isCurrent())
                ++mEndedElsewhere;
        }
        void perform() override { ++mPerformed; }

    private:
        std::atomic<int>& mPerformed;
        std::atomic<int>& mEndedElsewhere;
    };

    RunLoop::Main();
    constexpr int kRounds = 300;
    std::atomic<int> performed{0};
    std::atomic<int> endedElsewhere{0};
    std::atomic<bool> scheduled{false};
    std::thread other([&] {
        for (int round = 0; round < kRounds; ++round) {
            (new EndsWhere(performed, endedElsewhere))->schedule(false);
            while (performed.load() <= round)
                std::this_thread::yield();
        }
        scheduled = true;
    });
    // The main loop is pumped until all 300 rounds have been handed over and run.
    const bool finished = RunMainUntil([&] { return scheduled.load(); });
    other.join();
    // The assertion comes after join, because a failed ASSERT returns, and destroying a joinable
    // std::thread terminates the process.
    ASSERT_TRUE(finished);
    EXPECT_EQ(endedElsewhere, 0) << "of " << kRounds << " performers";
}

TEST(RemoteObjectPerformer, WaitingSchedulerReturnsAfterTheWorkAndKeepsItsReference)
{
    gLive = 0;
    RunLoop::Main();
    auto* performer = new TestPerformer([] {});
    std::atomic<bool> returned{false};
    std::atomic<bool> performedWhenReturned{false};
    std::thread other([&] {
        performer->schedule(true);
        performedWhenReturned = performer->performed.load();
        returned = true;
    });
    ASSERT_TRUE(RunMainUntil([&] { return returned.load(); }));
    other.join();
    EXPECT_TRUE(performedWhenReturned);
    EXPECT_TRUE(performer->ranOnMainLoop);
    // Waiting keeps the caller's reference, so the performer is still alive until the release
    // below.
    EXPECT_EQ(gLive, 1);
    performer->release();
    EXPECT_EQ(gLive, 0);
}
