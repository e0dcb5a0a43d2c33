// One user's share of what the hub relays: commands and posts a second, and bytes as a rate
// over time, on a clock the test moves.

#include "UserShares.h"
#include "RelayAudience.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr RelayAudience::Owner kUser = 1000;

struct Shares
{
    explicit Shares(HubOptions options = Options())
    {
        options.clock = &clock;
        shares = std::make_unique<UserShares>(options);
    }
    static HubOptions Options()
    {
        HubOptions options;
        options.userPostBytesPerSecond = 16 * kMiB;
        options.userPostsPerSecond = 1000;
        options.userCommandsPerSecond = 100;
        return options;
    }
    // The setting a post of `bytes` passes, "" when it is taken.
    std::string post(std::size_t bytes, bool command = false)
    {
        const char* limit = shares->count(kUser, command, bytes);
        return limit ? limit : "";
    }
    QuenraDevice::HeldClock clock{5000.25};
    std::unique_ptr<UserShares> shares;
};

// A post larger than a second's share is taken while its sender is not in debt, and its sender
// then waits until the rate has paid it back: one 64 MiB post each three seconds (and a
// fraction) at 16 MiB a second, never a free first post each second.
TEST(UserShares, BytesAreARateOverTimeThatALargePostLeavesInDebt)
{
    Shares s;
    const std::string bytes = "QND_USER_POST_BYTES_PER_SECOND";
    EXPECT_EQ(s.post(64 * kMiB), "");
    EXPECT_DOUBLE_EQ(s.shares->secondsUntilRepaid(kUser), 3.0);
    // The next second, even a small post is refused: the debt is not paid.
    s.clock.advance(1.0);
    EXPECT_EQ(s.post(1024), bytes);
    // The refused post's bytes counted too.
    EXPECT_DOUBLE_EQ(s.shares->secondsUntilRepaid(kUser), 2.0 + 1024.0 / (16 * kMiB));
    s.clock.advance(2.0);
    EXPECT_EQ(s.post(64 * kMiB), bytes);
    EXPECT_DOUBLE_EQ(s.shares->secondsUntilRepaid(kUser), 4.0 + 1024.0 / (16 * kMiB));
    // The clock counts whole nanoseconds: one more covers the fraction of one.
    s.clock.advance(4.0 + 1024.0 / (16 * kMiB) + 1e-9);
    // Out of debt: a post of any size up to a packet's is taken once more.
    EXPECT_EQ(s.post(64 * kMiB), "");

    // Within the share, posts are taken as they come, the second's bytes and one post more.
    Shares small;
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(small.post(kMiB), "") << i;
    EXPECT_EQ(small.post(kMiB), bytes);
    small.clock.advance(0.5);
    EXPECT_EQ(small.post(4 * kMiB), "");
}

// A post refused for the count of posts or commands still costs its bytes; bytes the hub read
// and dropped (a discard period) are charged as well.
TEST(UserShares, RefusedAndDroppedBytesCount)
{
    HubOptions options = Shares::Options();
    options.userPostsPerSecond = 1;
    Shares s(options);
    EXPECT_EQ(s.post(1024), "");
    EXPECT_EQ(s.post(8 * kMiB), "QND_USER_POSTS_PER_SECOND");
    s.shares->charge(kUser, 8 * kMiB + 1024);
    EXPECT_DOUBLE_EQ(s.shares->secondsUntilRepaid(kUser), 2048.0 / (16 * kMiB));

    // A sender that goes on sending while refused waits, once it stops, no longer than for the
    // largest post and a discard period's worth of its share.
    for (int i = 0; i < 100; ++i)
        s.shares->charge(kUser, 64 * kMiB);
    EXPECT_DOUBLE_EQ(s.shares->secondsUntilRepaid(kUser), 4.0 + options.rateLimitSeconds);

    // With no byte share, nothing waits.
    HubOptions unlimited = Shares::Options();
    unlimited.userPostBytesPerSecond = 0;
    Shares free(unlimited);
    EXPECT_EQ(free.post(64 * kMiB), "");
    EXPECT_EQ(free.post(64 * kMiB), "");
    EXPECT_EQ(free.shares->secondsUntilRepaid(kUser), 0.0);
}

// Owners that split one share (the addresses of one other host) each spend their own part:
// one past its part leaves the other its part whole, and together they never pass the share.
TEST(UserShares, PartsOfAShareAreSpentApart)
{
    constexpr RelayAudience::Owner kFirst = 1 << 20;
    constexpr RelayAudience::Owner kSecond = kFirst + 1;
    HubOptions options = Shares::Options();
    options.userPostsPerSecond = 10;
    options.userCommandsPerSecond = 4;
    Shares s(options);
    std::size_t parts = 2;
    s.shares->setPartsOf([&parts](RelayAudience::Owner owner) { return owner >= kFirst ? parts : 1; });
    const auto post = [&](RelayAudience::Owner owner, std::size_t bytes, bool command = false) {
        const char* limit = s.shares->count(owner, command, bytes);
        return std::string(limit ? limit : "");
    };
    // Half the bytes a second each: the first's 9 MiB leaves it in debt, the second's half is whole.
    EXPECT_EQ(post(kFirst, 9 * kMiB), "");
    EXPECT_EQ(post(kFirst, 1024), "QND_USER_POST_BYTES_PER_SECOND");
    EXPECT_DOUBLE_EQ(s.shares->secondsUntilRepaid(kFirst), (kMiB + 1024.0) / (8 * kMiB));
    EXPECT_EQ(post(kSecond, 8 * kMiB), "");
    EXPECT_EQ(s.shares->secondsUntilRepaid(kSecond), 0.0);

    // Half the commands and posts a second each.
    s.clock.advance(10);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(post(kSecond, 1, true), "") << i;
    EXPECT_EQ(post(kSecond, 1, true), "QND_USER_COMMANDS_PER_SECOND");
    EXPECT_EQ(post(kFirst, 1, true), "");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post(kSecond, 1), "") << i;
    EXPECT_EQ(post(kSecond, 1), "QND_USER_POSTS_PER_SECOND");

    // Alone again, an owner has the whole share.
    parts = 1;
    s.clock.advance(10);
    EXPECT_EQ(post(kFirst, 12 * kMiB), "");
    EXPECT_EQ(post(kFirst, kMiB), "");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(post(kFirst, 1, true), "") << i;
    // Split many ways, each part still posts.
    parts = 64;
    s.clock.advance(10);
    EXPECT_EQ(post(kSecond, 1, true), "");
}

} // namespace
