// A large post's storage is used again only when nothing holds it any more: a reader still
// being sent the last post's bytes must never see them overwritten by the next post's.

#include "WarmStorage.h"

#include "QuenraDevice/SteadyClock.h"

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kPost = 4 * 1024 * 1024;

} // namespace

TEST(WarmStorage, AFreeBlockIsTakenAgainAndAHeldOneNever)
{
    QuenraDevice::HeldClock clock;
    WarmStorage warm;
    std::shared_ptr<std::uint8_t> first = warm.take(kPost, clock.now());
    std::uint8_t* const block = first.get();
    // A reader still holds the first post: the second gets storage of its own.
    std::shared_ptr<std::uint8_t> second = warm.take(kPost, clock.now());
    EXPECT_NE(second.get(), block);
    // The held block lives on with its reader, its bytes as they were.
    first.get()[0] = 'a';
    second.get()[0] = 'b';
    EXPECT_EQ(first.get()[0], 'a');
    first.reset();
    // Once every reader is done, the kept block (the second's) comes back warm.
    std::uint8_t* const kept = second.get();
    second.reset();
    EXPECT_EQ(warm.take(kPost, clock.now()).get(), kept);
}

TEST(WarmStorage, OnlyAPostThatFillsMostOfTheBlockTakesIt)
{
    QuenraDevice::HeldClock clock;
    WarmStorage warm;
    std::uint8_t* const block = warm.take(kPost, clock.now()).get();
    // A post far smaller would keep the whole block alive in a slow reader's queue.
    EXPECT_NE(warm.take(kPost / 2, clock.now()).get(), block);
    std::uint8_t* const half = warm.take(kPost / 2, clock.now()).get();
    // A larger one does not fit.
    EXPECT_NE(warm.take(kPost, clock.now()).get(), half);
    std::uint8_t* const whole = warm.take(kPost, clock.now()).get();
    EXPECT_EQ(warm.take(kPost - kPost / 8, clock.now()).get(), whole);
}

TEST(WarmStorage, AnIdleBlockGoesBack)
{
    QuenraDevice::HeldClock clock;
    WarmStorage warm;
    warm.take(kPost, clock.now());
    clock.advance(0.5);
    EXPECT_FALSE(warm.trimIfIdle(clock.now()));
    EXPECT_TRUE(warm.holds());
    clock.advance(0.5);
    EXPECT_TRUE(warm.trimIfIdle(clock.now()));
    EXPECT_FALSE(warm.holds());
}
