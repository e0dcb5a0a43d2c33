// The hub relays: every post to every client in its own form (to the daemon's own center only
// what it reads), commands within their rate, and a stream that stays in step.

#include "DeviceServerFixture.h"
#include "OtherUser.h"
#include "RelayPolicy.h"

#include "../../framework/src/PostCoder.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RawClient.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using P = Protocol;

// Every post goes to every client, the sender included, each in the form of the last
// packet that client sent, with the sender's verified process id and, in version 3, the
// hub's time. A client is written nothing before its acknowledgement (until then the hub does
// not know which form it reads): what came meanwhile waits for it.
TEST_F(DeviceServerTest, RelaysToEveryClientInItsOwnForm)
{
    Hub hub;
    RawClient legacy(hub.port()), v2(hub.port()), v3(hub.port()), silent(hub.port());
    ASSERT_TRUE(hub.waitForClients(4));
    legacy.sendAck(1, "legacy-id", "legacy", 1);
    v2.sendAck(1, "v2-id", "v2", 2);
    v3.sendAck(1, "v3-id", "v3", 3);
    // When each one's post reached everyone, every acknowledgement has been handled.
    legacy.sendPacket(1, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync");
    v2.sendPacket(2, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync");
    v3.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync");
    for (RawClient* client : {&legacy, &v2, &v3})
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(client->receive()) << i;

    legacy.sendPacket(1, P::kProtocolTypePost, P::kProtocolNotificationCommand, "from legacy");
    for (RawClient* receiver : {&legacy, &v2, &v3}) {
        auto packet = receiver->receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ(Text(*packet), "from legacy");
        if (receiver == &v3) {
            EXPECT_EQ(packet->GetHeaderSize(), 32u);
            EXPECT_EQ(packet->GetTimestamp(), FixedClock());
        }
        EXPECT_EQ(packet->GetType(), P::kProtocolTypePost);
        EXPECT_EQ(packet->GetNotification(), P::kProtocolNotificationCommand);
    }
    // Forms: what each receiver sent last.
    v3.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "m", 5);
    const unsigned expected[] = {1, 2, 3};
    RawClient* receivers[] = {&legacy, &v2, &v3};
    for (int i = 0; i < 3; ++i) {
        auto packet = receivers[i]->receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->GetProtocolVersion(), expected[i]) << i;
        if (packet->GetProtocolVersion() == 3) {
            EXPECT_EQ(packet->GetHeaderSize(), 32u);
            EXPECT_EQ(packet->GetTimestamp(), FixedClock()); // the hub's time, not the sender's 5
        }
        if (packet->GetProtocolVersion() != 1) {
            EXPECT_EQ(packet->GetProcessID(), static_cast<unsigned>(getpid())); // verified through procfs
        }
    }
    // The client that had not acknowledged was written none of it: it gets it once it has, in
    // its own form, before its own first post.
    silent.sendAck(1, "silent-id", "silent", 3);
    silent.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "first");
    std::vector<std::string> early;
    for (;;) {
        auto packet = silent.receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->GetProtocolVersion(), 3u) << Text(*packet);
        if (Text(*packet) == "first")
            break;
        early.push_back(Text(*packet));
    }
    EXPECT_EQ(early, (std::vector<std::string>{"sync", "sync", "sync", "from legacy", "m"}));
    for (RawClient* client : {&legacy, &v2, &v3}) {
        auto first = client->receive();
        ASSERT_TRUE(first);
        EXPECT_EQ(Text(*first), "first");
    }

    // A version-3 client that sends a version-2 packet is written to in version 2 from then on.
    v3.sendPacket(2, P::kProtocolTypeRegister, P::kProtocolNotificationStatus, "");
    legacy.sendPacket(1, P::kProtocolTypePost, P::kProtocolNotificationMessage, "again");
    auto packet = v3.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetProtocolVersion(), 2u);
}

// A client that reads only the current form connects while posts flow, and acknowledges in
// the middle of them: it reads every one in that form, in order, none lost, whether it came
// before, at or after the acknowledgement.
TEST_F(DeviceServerTest, AClientReadsEveryPostInTheFormOfItsAcknowledgement)
{
    Hub hub;
    RawClient poster(hub.port()), late(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    poster.sendAck(1, "poster-id", "poster", 3);
    auto post = [&](int from, int to) {
        std::vector<std::uint8_t> burst;
        for (int i = from; i < to; ++i) {
            auto packet = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                                            "p" + std::to_string(i), 1700000000);
            burst.insert(burst.end(), packet.begin(), packet.end());
        }
        poster.send(burst);
    };
    post(0, 100);
    // Its own copies back: every one of them was relayed to the client that has not acknowledged.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(poster.receive()) << i;
    std::thread more([&] { post(100, 200); });
    late.sendAck(1, "late-id", "late", 3);
    more.join();
    for (int i = 0; i < 200; ++i) {
        auto packet = late.receive();
        ASSERT_TRUE(packet) << i;
        ASSERT_EQ(packet->GetProtocolVersion(), 3u) << i;
        EXPECT_EQ(packet->GetProcessID(), static_cast<unsigned>(getpid()));
        ASSERT_EQ(Text(*packet), "p" + std::to_string(i));
    }
    EXPECT_TRUE(late.quiet(0.1));
}

// What is kept for a connection before its acknowledgement is bounded: posts past it are left
// out, and the connection is told how many once it acknowledges, behind those that were kept
// and ahead of anything after.
TEST_F(DeviceServerTest, PostsPastWhatIsKeptBeforeTheAcknowledgementAreLeftOutAndTold)
{
    Hub hub;
    RawClient poster(hub.port()), late(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    poster.sendAck(1, "poster-id", "poster", 3);
    constexpr int kPosts = 20;
    constexpr std::size_t kSize = 8000;
    for (int i = 0; i < kPosts; ++i) {
        std::string payload = std::to_string(i) + ":";
        payload.resize(kSize, 'x');
        poster.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, payload);
    }
    for (int i = 0; i < kPosts; ++i)
        ASSERT_TRUE(poster.receive()) << i;
    late.sendAck(1, "late-id", "late", 2);
    poster.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "after");
    int kept = 0;
    std::unique_ptr<Protocol> packet;
    for (;; ++kept) {
        packet = late.receive();
        ASSERT_TRUE(packet) << kept;
        ASSERT_EQ(packet->GetProtocolVersion(), 2u);
        if (Text(*packet).rfind(std::to_string(kept) + ":", 0) != 0)
            break;
        EXPECT_EQ(packet->GetDataLength(), kSize);
    }
    EXPECT_GE(kept * kSize, DeviceClient::kKeptBytes - 2 * kSize);
    EXPECT_LE(kept * kSize, DeviceClient::kKeptBytes);
    std::string problem;
    const auto notice = QuenraDevice::DecodePost(P::kProtocolNotificationMessage, packet->GetData(),
                                                 packet->GetDataLength(), &problem);
    ASSERT_TRUE(notice) << problem;
    EXPECT_EQ(QuenraDevice::StringText(notice->name.get()), RelayPolicy::kMissedPostsName);
    const std::string text = QuenraDevice::StringText(notice->text.get());
    const int left = kPosts - kept;
    EXPECT_NE(
        text.find("left out " + std::to_string(left) + " posts (" + std::to_string(left * kSize) + " bytes)"),
        std::string::npos)
        << text;
    auto after = late.receive();
    ASSERT_TRUE(after);
    EXPECT_EQ(Text(*after), "after");
}

// What is kept for a connection before its acknowledgement is its user's: it takes at most half
// of that user's share of the hub's memory (QND_USER_QUEUE_LIMIT), so the connection is not
// dropped for it when it acknowledges; what would not fit is left out, and the poster, another
// user, is not charged for it.
TEST_F(DeviceServerTest, WhatIsKeptBeforeTheAcknowledgementIsChargedToItsUser)
{
    HubOptions options = Hub::Options();
    options.userQueueLimit = 48 * 1024;
    Hub hub(options);
    RawClient poster(hub.port());
    ASSERT_TRUE(hub.waitForClients(1));
    poster.sendAck(1, "poster-id", "poster", 3);
    constexpr int kPosts = 8;
    constexpr std::size_t kSize = 8000;
    const int port = hub.port();
    OtherUser late([port](OtherUser& self) {
        RawClient client(port);
        self.tell("connected");
        while (!self.stopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        client.sendAck(1, std::to_string(getpid()) + "-late", "late", 3);
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "late");
        std::string seen;
        for (auto packet = client.receive(30); packet && Text(*packet) != "late"; packet = client.receive(30))
            seen += packet->GetDataLength() == kSize ? "kept;" : "notice;";
        self.tell(seen);
        return 0;
    });
    if (!late.started() || late.readLine(30) != "connected")
        GTEST_SKIP() << "a second local user's process needs root to change to uid " << kOtherUser;
    ASSERT_TRUE(hub.waitForClients(2));
    for (int i = 0; i < kPosts; ++i) {
        poster.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, std::string(kSize, 'k'));
        ASSERT_TRUE(poster.receive()) << i;
    }
    late.stop();
    // Kept, they take at most half of the user's 48 KiB (three posts and what keeping them
    // takes): the rest is left out, where 64 KiB would have kept them all.
    const std::string seen = late.readLine(30);
    EXPECT_TRUE(seen == "kept;notice;" || seen == "kept;kept;notice;" || seen == "kept;kept;kept;notice;")
        << seen;
    // The poster is served on (it read the other user's post meanwhile).
    poster.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "still served");
    std::vector<std::string> read;
    while (read.size() < 2) {
        auto packet = poster.receive();
        if (!packet)
            break;
        read.push_back(Text(*packet));
    }
    EXPECT_EQ(read, (std::vector<std::string>{"late", "still served"}));
    EXPECT_EQ(late.wait(30), 0);
}

TEST_F(DeviceServerTest, PostsOfAConnectionWithoutAckCarryProcessIdZero)
{
    Hub hub;
    RawClient anonymous(hub.port()), other(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    other.sendAck(1, "other-id", "other");
    anonymous.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "x");
    auto packet = other.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetProcessID(), 0u);
}

// 51 command packets in one second pass, the 52nd is dropped with everything behind it;
// the client gets a started notice, is not answered during the period, then gets an ended notice.
TEST_F(DeviceServerTest, RateLimitsCommandsPerSecond)
{
    QuenraDevice::HeldClock clock;
    HubOptions options = Hub::Options();
    options.rateLimitSeconds = 0.4;
    options.clock = &clock;
    Hub hub(options);
    RawClient sender(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    watcher.sendAck(1, "watcher-id", "watcher", 3);
    sender.sendAck(1, "sender-id", "sender", 3);

    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 53; ++i) {
        auto packet = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                        "c" + std::to_string(i), 1700000000);
        burst.insert(burst.end(), packet.begin(), packet.end());
    }
    sender.send(burst); // one write: the 53rd is still buffered when the 52nd is dropped
    for (int i = 0; i < 51; ++i) {
        auto packet = watcher.receive();
        ASSERT_TRUE(packet) << i;
        EXPECT_EQ(Text(*packet), "c" + std::to_string(i));
    }
    EXPECT_TRUE(watcher.quiet(0.1));

    for (int i = 0; i < 51; ++i)
        ASSERT_TRUE(sender.receive()) << i; // its own posts come back
    auto started = sender.receive();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->GetType(), P::kProtocolTypeRateLimitingStarted);
    EXPECT_EQ(started->GetProtocolVersion(), 3u);
    EXPECT_EQ(started->GetNotification(), P::kProtocolNotificationStatus);
    EXPECT_EQ(started->GetDataLength(), 0u);

    // During the period what it sends is read and dropped.
    sender.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "lost", 1700000001);
    auto ended = sender.receive(3.0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->GetType(), P::kProtocolTypeRateLimitingEnded);
    EXPECT_TRUE(watcher.quiet(0.05));

    // Afterwards commands of a later second pass again.
    clock.set(1002.0);
    sender.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand, "later", 1700000002);
    auto later = watcher.receive();
    ASSERT_TRUE(later);
    EXPECT_EQ(Text(*later), "later");
}

// The hub's clock decides the second, whatever the sender's timestamps say (each command here
// claims a second of its own); only command packets are counted.
TEST_F(DeviceServerTest, CountingFollowsTheHubsClockAndOnlyCommands)
{
    // The connection's own counting alone, on a clock that stands still.
    const QuenraDevice::HeldClock clock;
    HubOptions options = Hub::Options();
    options.clock = &clock;
    options.userCommandsPerSecond = 0;
    Hub hub(options);
    RawClient sender(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    watcher.sendAck(1, "watcher-id", "watcher", 3);
    sender.sendAck(1, "sender-id", "sender", 3);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 60; ++i) {
        auto command = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                         "c" + std::to_string(i), 1700000000 + std::uint64_t(i));
        auto message =
            RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "m", 1700000000);
        burst.insert(burst.end(), command.begin(), command.end());
        burst.insert(burst.end(), message.begin(), message.end());
    }
    sender.send(burst);
    // 51 commands and the message behind each pass; the 52nd command is dropped with the rest.
    for (int i = 0; i < 102; ++i)
        ASSERT_TRUE(watcher.receive()) << i;
    EXPECT_TRUE(watcher.quiet(0.1));
    for (int i = 0; i < 102; ++i)
        ASSERT_TRUE(sender.receive()) << i;
    auto started = sender.receive();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->GetType(), P::kProtocolTypeRateLimitingStarted);
}

// Version 1 and 2 packets carry no time: the daemon's clock decides the second.
TEST_F(DeviceServerTest, PacketsWithoutTimestampUseTheDaemonsClock)
{
    const QuenraDevice::HeldClock clock;
    HubOptions options = Hub::Options();
    options.clock = &clock;
    options.rateLimitSeconds = 30;
    Hub hub(options);
    RawClient sender(hub.port());
    ASSERT_TRUE(hub.waitForClients(1));
    sender.sendAck(1, "sender-id", "sender", 2);
    std::vector<std::uint8_t> burst;
    for (int i = 0; i < 52; ++i) {
        auto packet = RawClient::Packet(2, P::kProtocolTypePost, P::kProtocolNotificationCommand, "c", 0);
        burst.insert(burst.end(), packet.begin(), packet.end());
    }
    sender.send(burst);
    for (int i = 0; i < 51; ++i)
        ASSERT_TRUE(sender.receive()) << i;
    auto started = sender.receive();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->GetType(), P::kProtocolTypeRateLimitingStarted);
}

// An invalid packet ends its connection, with what came behind it: the peer sees the end and
// connects again; the hub serves the new connection.
TEST_F(DeviceServerTest, InvalidPacketEndsItsConnection)
{
    Hub hub;
    RawClient sender(hub.port());
    ASSERT_TRUE(hub.waitForClients(1));
    std::vector<std::uint8_t> bad = RawClient::Packet(2, P::kProtocolTypePost, 9, "bad", 0);
    auto behind = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "behind", 0);
    bad.insert(bad.end(), behind.begin(), behind.end());
    sender.send(bad);
    EXPECT_TRUE(sender.waitForEnd(60));
    RawClient again(hub.port());
    again.sendAck(1, "again-id", "again");
    again.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "fine");
    auto packet = again.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(Text(*packet), "fine");
}

// Register packets have an empty payload and a non-zero notification: they must not
// throw away what is buffered behind them.
TEST_F(DeviceServerTest, RegisterPacketsKeepTheStreamInStep)
{
    Hub hub;
    RawClient client(hub.port());
    ASSERT_TRUE(hub.waitForClients(1));
    client.sendAck(1, "step-id", "step", 2);
    std::vector<std::uint8_t> burst;
    for (auto packet :
         {RawClient::Packet(2, P::kProtocolTypeRegister, P::kProtocolNotificationStatus, "", 0),
          RawClient::Packet(2, P::kProtocolTypeUnregister, P::kProtocolNotificationStatus, "", 0),
          RawClient::Packet(2, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync", 0)})
        burst.insert(burst.end(), packet.begin(), packet.end());
    client.send(burst);
    auto packet = client.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(Text(*packet), "sync");
}

// The daemon's own center is sent what it reads of other connections (commands here) and its
// own posts back, never their messages: a message of megabytes would be read and decoded on
// the hub's own thread for nothing. Every other receiver, the sender too, gets them all.
TEST_F(DeviceServerTest, TheDaemonsOwnCenterIsSentOnlyThePostsItReads)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the other process's connection needs root to change user";
    HubOptions options = Hub::Options();
    options.daemonProcessId = getpid(); // this process's connections are the daemon's own
    Hub hub(options);
    RawClient daemon(hub.port());
    daemon.sendAck(1, "daemon-id", "qndd-server");
    daemon.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "daemon joined");
    auto joined = daemon.receive();
    ASSERT_TRUE(joined);
    ASSERT_EQ(Text(*joined), "daemon joined");

    struct Sent
    {
        unsigned notification;
        std::string text;
    };
    const std::vector<Sent> posts = {
        {P::kProtocolNotificationMessage, "message 1"},
        {P::kProtocolNotificationCommand, "command 1"},
        {P::kProtocolNotificationMessage, std::string(4 << 20, 'L')},
        {P::kProtocolNotificationMessage, "message 2"},
        {P::kProtocolNotificationCommand, "command 2"},
    };
    const int port = hub.port();
    OtherUser other([port, &posts](OtherUser& self) {
        RawClient client(port);
        client.sendAck(1, std::to_string(getpid()) + "-other", "other");
        for (const Sent& post : posts)
            client.sendPacket(3, P::kProtocolTypePost, post.notification, post.text);
        std::string seen;
        for (std::size_t i = 0; i < posts.size(); ++i) {
            auto packet = client.receive(30);
            if (!packet)
                break;
            seen += (seen.empty() ? "" : ", ") + Text(*packet).substr(0, 9);
        }
        self.tell(seen);
        return 0;
    });
    ASSERT_TRUE(other.started());
    EXPECT_EQ(other.readLine(60), "message 1, command 1, LLLLLLLLL, message 2, command 2")
        << "the sender missed its own posts";

    std::vector<std::string> read;
    while (read.empty() || read.back() != "command 2") {
        auto packet = daemon.receive(30);
        ASSERT_TRUE(packet) << "the daemon's center read only " << read.size() << " posts";
        read.push_back(Text(*packet).substr(0, 9));
    }
    EXPECT_EQ(read, (std::vector<std::string>{"command 1", "command 2"}));
    // Its own messages still come back to it.
    daemon.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "daemon again");
    auto again = daemon.receive();
    ASSERT_TRUE(again);
    EXPECT_EQ(Text(*again), "daemon again");
    EXPECT_EQ(other.wait(30), 0);
}

TEST_F(DeviceServerTest, LegacyReportsReachTheManagerOnlyOnceItExists)
{
    boost::asio::io_context context;
    DeviceServer server(context, Hub::Options());
    server.legacyHandlerProcessDidDie(nullptr); // no manager yet: nothing happens
    auto manager = std::make_unique<RecordingManager>();
    RecordingManager* recorder = manager.get();
    server.setServiceManager(std::move(manager));
    server.legacyHandlerProcessDidDie(nullptr);
    EXPECT_EQ(recorder->snapshot(), (std::vector<std::string>{"unproxy"}));
}

} // namespace
