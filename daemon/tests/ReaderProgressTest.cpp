// Whether a reader keeps up, on a clock the test holds still and moves: it stalls once the bound
// has passed with bytes waiting and none taken, not by the test sleeping; and how fast it reads.

#include "ReaderProgress.h"
#include "ReadRate.h"

#include "QuenraDevice/SteadyClock.h"

#include <gtest/gtest.h>

TEST(ReaderProgress, AReaderStallsOnlyOnceTheBoundPassedWithNothingTaken)
{
    QuenraDevice::HeldClock clock;
    ReaderProgress progress;
    const ReaderProgress& asked = progress;
    // Never looked at: no stall, whatever waits.
    EXPECT_FALSE(asked.stalled(4096, clock.seconds()));
    progress.see(4096, clock.seconds());
    clock.advance(ReaderProgress::kStallSeconds - 0.001);
    EXPECT_FALSE(asked.stalled(4096, clock.seconds()));
    clock.advance(0.001);
    EXPECT_TRUE(asked.stalled(4096, clock.seconds()));
    // It took some: that is progress, the bound starts again.
    progress.see(1024, clock.seconds());
    EXPECT_FALSE(asked.stalled(1024, clock.seconds()));
    clock.advance(ReaderProgress::kStallSeconds);
    EXPECT_TRUE(asked.stalled(1024, clock.seconds()));
    // With nothing waiting a reader never stalls, however long it takes nothing.
    progress.see(0, clock.seconds());
    clock.advance(60);
    EXPECT_FALSE(asked.stalled(0, clock.seconds()));
}

// A post queued since progress was last seen raises the mark: what the reader then takes of it
// is progress, not a stall, however much is pending.
TEST(ReaderProgress, APostQueuedSinceIsNeitherProgressNorBacklog)
{
    QuenraDevice::HeldClock clock;
    ReaderProgress progress;
    progress.see(100, clock.seconds());
    progress.queued(100 + 8192);
    clock.advance(2 * ReaderProgress::kStallSeconds);
    // Taken 4096 of the 8292 pending after the post: seen as progress.
    progress.see(4196, clock.seconds());
    EXPECT_FALSE(progress.stalled(4196, clock.seconds()));

    // Backlog is what still waited at the last send and waits still.
    progress.sent(4196);
    EXPECT_EQ(progress.backlog(4196), 4196u);
    EXPECT_EQ(progress.backlog(4196 + 1024 * 1024), 4196u) << "a post queued since is no backlog";
    EXPECT_EQ(progress.backlog(10), 10u);
}

// A reader's pace is what it made room for over the time bytes waited for it: one that empties
// a full buffer at once is fast however idle it is between, one that stops loses its pace.
TEST(ReadRate, APaceComesFromWhatTheReaderTookWhileBytesWaited)
{
    constexpr double kMiB = 1024.0 * 1024.0;
    constexpr std::size_t k2MiB = 2 * 1024 * 1024;
    ReadRate rate;
    EXPECT_EQ(rate.bytesPerSecond(0, 0), 0) << "never waited for";
    // 2 MiB taken within 2 ms of waiting, counted when asked, before the next look: idle time
    // between sends is no waiting.
    EXPECT_NEAR(rate.bytesPerSecond(k2MiB, 0.002), 1000 * kMiB, kMiB);
    rate.see(k2MiB, 0.002);
    EXPECT_NEAR(rate.bytesPerSecond(k2MiB, 0.002), 1000 * kMiB, kMiB);
    // Then it stops with bytes waiting for it: its pace falls with every second of waiting.
    EXPECT_NEAR(rate.bytesPerSecond(k2MiB, 2.002), kMiB, 0.01 * kMiB);
    // Past the window what it did long ago counts for less: a minute stopped leaves it slow.
    rate.see(k2MiB, 62.002);
    EXPECT_LT(rate.bytesPerSecond(k2MiB, 62.002), 0.05 * kMiB);
    // Bytes taken the moment room was made, no wait the clock could tell: fast.
    EXPECT_GT(ReadRate().bytesPerSecond(4096, 0), 1024 * kMiB);
}
