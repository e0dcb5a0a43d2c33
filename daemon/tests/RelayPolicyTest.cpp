// What the relay leaves out for a lagging reader, what it tells it once caught up, and the
// order of a large post's copies.

#include "RelayPolicy.h"

#include "../../framework/src/PostCoder.h"
#include "QuenraDevice/QNString.h"
#include "qnd/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Receivers RelayPolicy only keeps and hands back, never reads.
DeviceClient* Receiver(std::uintptr_t n)
{
    return reinterpret_cast<DeviceClient*>(n * 64);
}

} // namespace

TEST(RelayPolicy, AReceiverLagsByItsPaceItsBacklogTheBoundsOrAStall)
{
    struct Case
    {
        const char* what;
        std::size_t waiting; // queued for everyone since the last send
        std::size_t backlog, pending, length;
        double rate; // bytes a second the receiver has read; 0: never waited for
        bool stalled;
        bool lags;
        bool stallAsked;
    };
    const std::size_t share = 512 * 1024;
    const double fast = 1024.0 * kMiB;
    const Case cases[] = {
        {"nothing from before", 0, 0, 8 * kMiB, 8 * kMiB, fast, false, false, true},
        {"a burst queued since the last send", 0, 0, 100 * 1024, kMiB, fast, true, false, false},
        {"more than kLagBytes from before", 0, kMiB + 1, kMiB + 1, 10, fast, false, true, false},
        {"kLagBytes from before", 0, kMiB, kMiB, 10, fast, false, false, true},
        {"a little from before while the hub is full", 60 * kMiB, 1, 1, 10 * kMiB, fast, false, true, false},
        {"nothing from before while the hub is full", 60 * kMiB, 0, 0, 10 * kMiB, fast, false, false, false},
        {"stopped reading past its share", 0, 0, share + 1, 10, fast, true, true, true},
        {"stopped reading within its share", 0, 0, share, 10, fast, true, false, false},
        // The pace: a post it would read in more than kReadSeconds is not begun.
        {"a large post at 200 KB/s", 0, 0, 0, 8 * kMiB, 200e3, false, true, false},
        {"a large post it reads in 2 s", 0, 0, 0, 2 * kMiB, double(kMiB), false, false, false},
        {"a post that fits its pace behind what waits", 0, 0, 3 * kMiB, 2 * kMiB, double(kMiB), false, true,
         false},
        {"a small post at any pace", 0, 0, 0, RelayPolicy::kSmallPost, 1.0, false, false, false},
        {"never waited for: the assumed pace admits", 0, 0, 0, 2 * kMiB, 0, false, false, false},
        {"never waited for: the assumed pace refuses", 0, 0, 0, 64 * kMiB, 0, false, true, false},
        // Past the receiver's queue limit (100 MiB here) another's post is left out, never a drop.
        {"past the queue limit", 0, 0, 100 * kMiB - 10, 11, fast, false, true, false},
        {"up to the queue limit", 0, 0, 100 * kMiB - 10, 10, fast, false, false, true},
    };
    for (const Case& c : cases) {
        RelayPolicy policy(64 * kMiB, 100 * kMiB);
        policy.queued(c.waiting);
        bool asked = false;
        EXPECT_EQ(policy.lags(
                      c.backlog, c.pending, c.length, share, [&] { return c.rate; },
                      [&] {
                          asked = true;
                          return c.stalled;
                      }),
                  c.lags)
            << c.what;
        if (!c.lags) {
            EXPECT_EQ(asked, c.stallAsked) << c.what;
        }
    }
    // No hub bound: a full hub never makes a receiver lag.
    RelayPolicy unbounded(0);
    unbounded.queued(1024 * kMiB);
    EXPECT_FALSE(unbounded.lags(
        1, 1, kMiB, kMiB, [&] { return fast; }, [] { return false; }));
}

// Past the hub's bound, counting what it holds read and not yet handed on, a receiver with
// anything from before loses any post to everyone, its own user's too.
TEST(RelayPolicy, PastTheHubsBoundAReceiverWithABacklogLosesEveryPostToEveryone)
{
    struct Case
    {
        const char* what;
        std::size_t limit, waiting, input, backlog, length;
        bool left;
    };
    const Case cases[] = {
        {"within the bound", 64 * kMiB, 40 * kMiB, 10 * kMiB, 1, 4 * kMiB, false},
        {"past it by what waits to be sent", 64 * kMiB, 62 * kMiB, 0, 1, 4 * kMiB, true},
        {"past it by what is still being received", 64 * kMiB, 40 * kMiB, 22 * kMiB, 1, 4 * kMiB, true},
        {"past it, nothing from before", 64 * kMiB, 62 * kMiB, 10 * kMiB, 0, 4 * kMiB, false},
        {"no bound", 0, 1024 * kMiB, 1024 * kMiB, kMiB, 4 * kMiB, false},
    };
    for (const Case& c : cases) {
        RelayPolicy policy(c.limit);
        policy.queued(c.waiting);
        EXPECT_EQ(policy.pastHubLimit(c.backlog, c.length, c.input), c.left) << c.what;
    }
}

TEST(RelayPolicy, AReceiverIsToldWhatItMissedOnceCaughtUp)
{
    RelayPolicy policy(0);
    DeviceClient* slow = Receiver(1);
    DeviceClient* slower = Receiver(2);
    EXPECT_TRUE(policy.noteMissed(slow, 100));
    EXPECT_FALSE(policy.noteMissed(slow, 50));
    EXPECT_TRUE(policy.noteMissed(slower, 7));
    EXPECT_EQ(policy.missing().size(), 2u);

    std::map<DeviceClient*, std::size_t> backlog{{slow, RelayPolicy::kLagBytes},
                                                 {slower, RelayPolicy::kLagBytes + 1}};
    const auto told = policy.caughtUp([&](DeviceClient* receiver) { return backlog[receiver]; });
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].first, slow);
    EXPECT_EQ(told[0].second.posts, 2u);
    EXPECT_EQ(told[0].second.bytes, 150u);
    // The one still behind keeps its count; the one told starts again.
    EXPECT_TRUE(policy.anyMissed());
    EXPECT_TRUE(policy.noteMissed(slow, 1));
    policy.forget(slow);
    policy.forget(slower);
    EXPECT_FALSE(policy.anyMissed());
}

TEST(RelayPolicy, TheNoticeIsAMessageOfTheHubsOwn)
{
    const QuenraDevice::Held<QNDataRef> payload = RelayPolicy::Notice({3, 12345}, 4242);
    ASSERT_TRUE(payload);
    std::string problem;
    const std::optional<QuenraDevice::Post> post =
        QuenraDevice::DecodePost(Protocol::kProtocolNotificationMessage, QNDataGetBytes(payload.get()),
                                 QNDataGetLength(payload.get()), &problem);
    ASSERT_TRUE(post) << problem;
    EXPECT_EQ(post->kind, QuenraDevice::kPostMessage);
    EXPECT_EQ(post->sender, "4242-hub");
    EXPECT_EQ(QuenraDevice::StringText(post->name.get()), RelayPolicy::kMissedPostsName);
    const std::string text = QuenraDevice::StringText(post->text.get());
    EXPECT_NE(text.find("left out 3 posts"), std::string::npos) << text;
    EXPECT_NE(text.find("12345 bytes"), std::string::npos) << text;
    // Its own user's posts left out past the hub's bound are told apart.
    RelayPolicy::Missed both{3, 12345};
    both.ownPosts = 2;
    both.ownBytes = 777;
    const QuenraDevice::Held<QNDataRef> own = RelayPolicy::Notice(both, 4242);
    const std::optional<QuenraDevice::Post> ownPost =
        QuenraDevice::DecodePost(Protocol::kProtocolNotificationMessage, QNDataGetBytes(own.get()),
                                 QNDataGetLength(own.get()), &problem);
    ASSERT_TRUE(ownPost) << problem;
    const std::string ownText = QuenraDevice::StringText(ownPost->text.get());
    EXPECT_NE(ownText.find("left out 3 posts of other users"), std::string::npos) << ownText;
    EXPECT_NE(ownText.find("2 posts of its own user to everyone (777 bytes)"), std::string::npos) << ownText;
}

// A large post's sender gets its own copy last; the count of what waits starts again at each send.
TEST(RelayPolicy, ALargePostsSenderGoesLast)
{
    RelayPolicy policy(0);
    policy.relayed(RelayPolicy::kLargeRelay - 1);
    policy.queued(100);
    EXPECT_EQ(policy.waiting(), 100u);
    EXPECT_FALSE(policy.startSend());
    EXPECT_EQ(policy.waiting(), 0u);
    policy.relayed(10);
    policy.relayed(RelayPolicy::kLargeRelay);
    policy.relayed(10);
    EXPECT_TRUE(policy.startSend());
    EXPECT_FALSE(policy.startSend());
}
