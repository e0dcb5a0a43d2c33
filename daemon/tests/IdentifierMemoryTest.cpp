// Which process an identifier belongs to, through the real daemon: a process that announced an
// identifier keeps it after it left, however many identifiers another user's connection makes
// up meanwhile, so a later process cannot announce it and take the answers still on their way
// to it. The other processes change user, which needs root: skipped otherwise.

#include "OtherUser.h"
#include "RawPosts.h"
#include "ServiceUnderFaults.h"

#include <gtest/gtest.h>

namespace {

using P = Protocol;

class IdentifierMemory : public ServiceUnderFaults
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "other users' processes need root to change user";
        startService();
    }
};

// Announces `identifier` (after `madeUp` acknowledgements with identifiers of its own making, on
// the same connection), then posts a message and reads its own copy back: the hub has handled
// every acknowledgement by then. Tells the process id the hub vouched for (0: none, the last
// acknowledgement was refused).
int AnnounceAndTellVerified(OtherUser& self, int port, const std::string& identifier, int madeUp)
{
    RawClient client(port);
    if (!client.connected())
        return 3;
    for (int i = 0; i < madeUp; ++i)
        client.sendAck(1, std::to_string(getpid()) + "-made-up-" + std::to_string(i), "flood");
    client.sendAck(1, identifier, "announcer");
    const std::string mark = "announced " + std::to_string(getpid());
    client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, mark);
    for (;;) {
        std::unique_ptr<Protocol> packet = client.receive(60);
        if (!packet)
            return 4;
        if (Payload(*packet) == mark) {
            self.tell("verified " + std::to_string(packet->GetProcessID()));
            return 0;
        }
    }
}

TEST_F(IdentifierMemory, ADepartedAskersIdentifierIsRefusedAfterAnotherUsersFlood)
{
    constexpr int kMadeUp = 5000;
    const int port = mPort;
    const std::string asker = "departed-asker-" + std::to_string(getpid());
    {
        OtherUser first([&](OtherUser& self) { return AnnounceAndTellVerified(self, port, asker, 0); }, 0, 0);
        ASSERT_TRUE(first.started());
        EXPECT_EQ(first.readLine(kEventSeconds), "verified " + std::to_string(first.pid()));
        EXPECT_EQ(first.wait(kEventSeconds), 0);
    }
    // Another user's one connection makes up identifiers, more than the hub keeps for one user.
    {
        OtherUser flood([&](OtherUser& self) {
            return AnnounceAndTellVerified(self, port, std::to_string(getpid()) + "-last", kMadeUp);
        });
        ASSERT_TRUE(flood.started());
        EXPECT_EQ(flood.readLine(2 * kEventSeconds), "verified " + std::to_string(flood.pid())) << qnddLog();
        EXPECT_EQ(flood.wait(kEventSeconds), 0);
    }
    // A later process of that user announces the departed asker's identifier: refused.
    OtherUser later([&](OtherUser& self) { return AnnounceAndTellVerified(self, port, asker, 0); });
    ASSERT_TRUE(later.started());
    EXPECT_EQ(later.readLine(kEventSeconds), "verified 0") << "a later process took " << asker;
    EXPECT_EQ(later.wait(kEventSeconds), 0);
    EXPECT_TRUE(waitForLog("refused Ack: process identifier " + asker + " belongs to another process"))
        << qnddLog();
}

} // namespace
