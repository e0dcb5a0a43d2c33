// Whether a reader keeps up, on a clock the test holds still and moves: it stalls once the
// bound has passed with bytes waiting and none taken, not by the test sleeping.

#include "ReaderProgress.h"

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
