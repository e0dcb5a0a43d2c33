// What waits in the hub for each user: input counted as connections read and hand it on, moved
// with its owner, and a user's limit split between the addresses of another host.

#include "UserQueues.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr ShareOwner kUser = 1000;
constexpr ShareOwner kOther = 1001;

HubOptions Options()
{
    HubOptions options;
    options.userQueueLimit = 128 * kMiB;
    options.maxClientsPerUser = 256;
    return options;
}

} // namespace

TEST(UserQueues, InputFollowsWhatEachConnectionHoldsAndItsOwner)
{
    UserQueues queues(Options(), nullptr);
    queues.count(0, 0, kUser, 3 * kMiB);        // one connection holds 3 MiB
    queues.count(0, 0, kUser, 1 * kMiB);        // another 1 MiB
    queues.count(kUser, 3 * kMiB, kUser, kMiB); // the first handed 2 MiB on
    EXPECT_EQ(queues.inputOf(kUser), 2 * kMiB);
    // The second connection's owner changed (it acknowledged): its bytes move with it.
    queues.count(kUser, kMiB, kOther, kMiB);
    EXPECT_EQ(queues.inputOf(kUser), kMiB);
    EXPECT_EQ(queues.inputOf(kOther), kMiB);
    // More taken away than was counted never wraps around.
    queues.count(kUser, 5 * kMiB, kUser, 0);
    EXPECT_EQ(queues.inputOf(kUser), 0u);
}

TEST(UserQueues, AUserPastItsLimitIsRefusedAndAnAddressHoldsItsPart)
{
    const ShareOwner address = ShareOwner(1) << 41;
    UserQueues queues(Options(), [&](ShareOwner owner) { return owner == address ? 4u : 1u; });
    // No connection of theirs stopped reading.
    const UserQueues::StalledOutput none = [](ShareOwner) { return std::size_t(0); };
    EXPECT_EQ(queues.share(), 128 * kMiB / 256);
    EXPECT_EQ(queues.limitOf(kUser), 128 * kMiB);
    EXPECT_EQ(queues.limitOf(address), 32 * kMiB);

    struct Case
    {
        ShareOwner owner;
        std::size_t input;
        bool admitted;
    };
    const Case cases[] = {
        {kUser, 100 * kMiB, true},  {kUser, 128 * kMiB, true},       {kUser, 128 * kMiB + 1, false},
        {address, 32 * kMiB, true}, {address, 32 * kMiB + 1, false},
    };
    for (const Case& c : cases) {
        UserQueues fresh(Options(), [&](ShareOwner owner) { return owner == address ? 4u : 1u; });
        fresh.count(0, 0, c.owner, c.input);
        std::size_t queued = 0, limit = 0;
        EXPECT_EQ(fresh.admits(c.owner, none, queued, limit), c.admitted) << c.owner << " " << c.input;
        if (!c.admitted) {
            EXPECT_EQ(queued, c.input);
            EXPECT_EQ(limit, fresh.limitOf(c.owner));
        }
    }
    // No limit: everything is taken.
    HubOptions unlimited = Options();
    unlimited.userQueueLimit = 0;
    UserQueues open(unlimited, nullptr);
    open.count(0, 0, kUser, 1024 * kMiB);
    std::size_t queued = 0, limit = 0;
    EXPECT_TRUE(open.admits(kUser, none, queued, limit));
}
