// The real daemon with raw clients in several header forms.

#include "QuenraDevice/Testing/QnddProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using P = Protocol;

std::string Text(const Protocol& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetDataLength());
}

// The next packet that is not one of the daemon's own posts (it sends "poll" as it starts).
std::unique_ptr<Protocol> Receive(RawClient& client, double seconds = 5.0)
{
    for (;;) {
        auto packet = client.receive(seconds);
        if (!packet || Text(*packet).find("qndd-server") == std::string::npos)
            return packet;
    }
}

class QnddTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mPort = FreeLoopbackPort();
        mDaemon = std::make_unique<QnddProcess>(QNDD_PATH, mPort,
                                                std::vector<std::string>{"QND_RATE_LIMIT_SECONDS=1"});
        ASSERT_TRUE(mDaemon->waitUntilListening(mPort)) << mDaemon->log();
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "qndd log:\n" << mDaemon->log().substr(0, 20000) << "\n";
    }
    int mPort = 0;
    std::unique_ptr<QnddProcess> mDaemon;
};

TEST_F(QnddTest, RelaysInEachReceiversFormAndLimitsCommands)
{
    RawClient legacy(mPort), v2(mPort), v3(mPort);
    legacy.sendAck(1, "legacy-id", "legacy", 1);
    v2.sendAck(1, "v2-id", "v2", 2);
    v3.sendAck(1, "v3-id", "v3", 3);
    // Each announces itself and posts once; when every post reached everyone, every
    // acknowledgement has been handled.
    legacy.sendPacket(1, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync");
    v2.sendPacket(2, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync");
    v3.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync");
    for (RawClient* client : {&legacy, &v2, &v3})
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(Receive(*client));

    v2.sendPacket(2, P::kProtocolTypePost, P::kProtocolNotificationMessage, "hello");
    const unsigned forms[] = {1, 2, 3};
    RawClient* receivers[] = {&legacy, &v2, &v3};
    for (int i = 0; i < 3; ++i) {
        auto packet = Receive(*receivers[i]);
        ASSERT_TRUE(packet) << i;
        EXPECT_EQ(Text(*packet), "hello");
        EXPECT_EQ(packet->GetProtocolVersion(), forms[i]);
        if (forms[i] != 1) {
            EXPECT_EQ(packet->GetProcessID(), static_cast<unsigned>(getpid()));
        }
    }

    // 51 commands of one second pass, the 52nd is dropped and a started notice follows.
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 52; ++i) {
        auto packet = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                        "c" + std::to_string(i), 1800000000);
        burst.insert(burst.end(), packet.begin(), packet.end());
    }
    v3.send(burst);
    for (int i = 0; i < 51; ++i) {
        auto packet = Receive(legacy);
        ASSERT_TRUE(packet) << i;
        EXPECT_EQ(Text(*packet), "c" + std::to_string(i));
    }
    for (int i = 0; i < 51; ++i)
        ASSERT_TRUE(Receive(v3)) << i;
    auto started = Receive(v3);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->GetType(), P::kProtocolTypeRateLimitingStarted);
    EXPECT_EQ(started->GetProcessID(), static_cast<unsigned>(mDaemon->pid()));
    EXPECT_FALSE(Receive(legacy, 0.1)); // its own start-up post may come at any time
    auto ended = Receive(v3, 5.0);      // QND_RATE_LIMIT_SECONDS=1
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->GetType(), P::kProtocolTypeRateLimitingEnded);

    // An invalid packet ends its connection, with what came behind it: its client sees the
    // end (instead of waiting for answers that never come), and a new connection works.
    std::vector<std::uint8_t> bad = RawClient::Packet(3, 7, P::kProtocolNotificationMessage, "bad", 0);
    auto behind = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "behind", 0);
    bad.insert(bad.end(), behind.begin(), behind.end());
    v2.send(bad);
    EXPECT_TRUE(v2.waitForEnd(kEventSeconds));
    RawClient again(mPort);
    again.sendAck(1, "again-id", "again", 2);
    again.sendPacket(2, P::kProtocolTypePost, P::kProtocolNotificationMessage, "connected again");
    auto next = Receive(legacy);
    ASSERT_TRUE(next);
    EXPECT_EQ(Text(*next), "connected again");
}

// A client that sends bytes that are no packet and then a command: it sees its connection end
// (within 5 s) rather than wait for an answer that the hub, lost in its stream, cannot give.
TEST_F(QnddTest, GarbageThenACommandEndsTheConnection)
{
    RawClient client(mPort);
    client.sendAck(1, "garbage-id", "garbage", 3);
    std::vector<std::uint8_t> garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 24, 0, 0, 0, 9,
                                         0,    0,    0,    1,    0, 0, 0, 4,  0, 0, 0, 0};
    auto command = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationCommand, "command", 0);
    garbage.insert(garbage.end(), command.begin(), command.end());
    const auto sent = std::chrono::steady_clock::now();
    client.send(garbage);
    ASSERT_TRUE(client.waitForEnd(kEventSeconds)) << mDaemon->log();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
    std::cerr << "connection ended " << seconds << " s after the garbage\n";
    EXPECT_NE(mDaemon->log().find("connection closed"), std::string::npos);
}

TEST_F(QnddTest, SpoofedAckIsRefused)
{
    RawClient spoofer(mPort), watcher(mPort);
    watcher.sendAck(1, "watcher-id", "watcher");
    // Claims to be the daemon itself, a plug-in: both would let it post status.
    spoofer.sendAck(2, "spoof-id", "/sys/devices/usb1/1-1", 3, mDaemon->pid());
    spoofer.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationStatus, "forged");
    spoofer.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "marker");
    auto packet = Receive(watcher);
    ASSERT_TRUE(packet);
    EXPECT_EQ(Text(*packet), "marker");
    EXPECT_NE(mDaemon->log().find("refused Ack"), std::string::npos);
}

// Connections that come and go, each with a bad packet: their user's warnings are a few
// lines an interval, not one a connection.
TEST_F(QnddTest, ChurningConnectionsOfOneUserWriteAFewWarningLines)
{
    constexpr int kConnections = 60;
    for (int i = 0; i < kConnections; ++i) {
        RawClient client(mPort);
        ASSERT_TRUE(client.connected());
        client.send(std::vector<std::uint8_t>(64, 0));
        // Read by the hub before the next one comes: the last connection's line is there.
        RawClient marker(mPort);
        marker.sendAck(1, "marker-" + std::to_string(i), "marker");
        marker.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "marker");
        ASSERT_TRUE(Receive(marker)) << i;
    }
    std::size_t lines = 0;
    const std::string log = mDaemon->log();
    for (std::size_t at = log.find("invalid packet"); at != std::string::npos;
         at = log.find("invalid packet", at + 1))
        ++lines;
    EXPECT_GE(lines, 1u) << log;
    EXPECT_LE(lines, 5u) << log;
}

TEST_F(QnddTest, SecondDaemonOnATakenPortExitsNonZeroAndSigtermEndsTheFirst)
{
    QnddProcess second(QNDD_PATH, mPort);
    ASSERT_TRUE(second.exited(kEventSeconds));
    EXPECT_NE(second.exitCode(), 0);
    const std::string why =
        "cannot listen on 127.0.0.1 port " + std::to_string(mPort) + ": Address already in use";
    EXPECT_NE(second.log().find(why), std::string::npos) << second.log();
    EXPECT_NE(second.errorOutput().find("qndd: " + why + "\n"), std::string::npos) << second.errorOutput();

    kill(mDaemon->pid(), SIGTERM);
    ASSERT_TRUE(mDaemon->exited(kEventSeconds));
    EXPECT_EQ(mDaemon->exitCode(), 0);
}

} // namespace
