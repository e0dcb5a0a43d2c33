// Who a hub connection is: its acknowledgement checked against the kernel, what only the
// daemon and the plug-ins it launched may post, and the daemon's own connection.

#include "DeviceServerFixture.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RawClient.h"
#include "RawPosts.h"

#include <sys/wait.h>

namespace {

using P = Protocol;

// An acknowledgement naming a process that is not the peer is refused; the connection
// then has no identity, so its status posts are dropped.
TEST_F(DeviceServerTest, SpoofedAckIsRefused)
{
    // Another live process, started before the connections so that it holds none of them.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        pause();
        _exit(0);
    }
    Hub hub;
    RawClient spoofer(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    watcher.sendAck(1, "watcher-id", "watcher");
    spoofer.sendAck(2, "spoof-id", "/sys/devices/usb1/1-1", 3, other);
    spoofer.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationStatus, "forged status");
    spoofer.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "marker");
    auto packet = watcher.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(Text(*packet), "marker");
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    EXPECT_TRUE(hub.manager().snapshot().empty());
    EXPECT_TRUE(hub.waitForClients(2)); // refused, not disconnected
}

// An identifier belongs to the process that announced it first: another process cannot take
// it, while the same process may announce it again on a new connection (it reconnected before
// the hub saw its old connection go). The identifier is released only with its last connection.
TEST_F(DeviceServerTest, AckChecks)
{
    // The other process, forked while this one has no other thread yet, connects once told
    // the port and announces "same-id" too.
    int portPipe[2];
    ASSERT_EQ(::pipe(portPipe), 0);
    const pid_t thief = fork();
    ASSERT_GE(thief, 0);
    if (thief == 0) {
        ::close(portPipe[1]);
        int port = 0;
        if (::read(portPipe[0], &port, sizeof port) != sizeof port)
            _exit(1);
        RawClient client(port);
        client.sendAck(1, "same-id", "thief");
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "theft");
        pause();
        _exit(0);
    }
    ::close(portPipe[0]);

    Hub hub;
    RawClient first(hub.port()), again(hub.port()), shortAck(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(4));
    watcher.sendAck(1, "watcher-id", "watcher");
    first.sendAck(1, "same-id", "first");
    again.sendAck(1, "same-id", "again"); // this process again: accepted
    shortAck.sendPacket(3, P::kProtocolTypeAck, P::kProtocolNotificationNone, std::string(100, 'x'));
    // A marker post from each client makes sure the hub has handled everything before.
    for (RawClient* client : {&first, &again, &shortAck}) {
        client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "sync");
        auto packet = watcher.receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->GetProcessID(), client == &shortAck ? 0u : static_cast<unsigned>(getpid()));
    }
    const int port = hub.port();
    ASSERT_EQ(::write(portPipe[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    auto theft = watcher.receive();
    ASSERT_TRUE(theft);
    EXPECT_EQ(Text(*theft), "theft");
    EXPECT_EQ(theft->GetProcessID(), 0u) << "the thief's acknowledgement was accepted";
    kill(thief, SIGKILL);
    waitpid(thief, nullptr, 0);
    ::close(portPipe[1]);
    ASSERT_TRUE(hub.waitForClients(4));

    first.close();
    ASSERT_TRUE(hub.waitForClients(3));
    const auto afterFirst = hub.manager().snapshot();
    EXPECT_EQ(std::count(afterFirst.begin(), afterFirst.end(), "client gone same-id"), 0)
        << "released while the process still had a connection";
    again.close();
    ASSERT_TRUE(hub.waitForClients(2));
    const auto events = hub.manager().snapshot();
    EXPECT_EQ(std::count(events.begin(), events.end(), "client gone same-id"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "client gone "), 1); // the thief, refused
}

// An identifier stays with its first process after that process has left: a later process
// (which may have got its pid) announcing it is refused, so that the answers still on their way
// to the first never reach it. The first process itself may announce it again.
TEST_F(DeviceServerTest, AnIdentifierStaysWithItsProcessAfterItLeaves)
{
    // Each child, forked while this process has no other thread yet, connects once told the
    // port, announces "left-id", posts its name and leaves.
    struct Child
    {
        pid_t pid = -1;
        int port[2] = {-1, -1};
    };
    Child children[2];
    for (Child& child : children) {
        ASSERT_EQ(::pipe(child.port), 0);
        child.pid = fork();
        ASSERT_GE(child.pid, 0);
        if (child.pid == 0) {
            int port = 0;
            if (::read(child.port[0], &port, sizeof port) != sizeof port)
                _exit(1);
            RawClient client(port);
            client.sendAck(1, "left-id", "child");
            client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                              "from " + std::to_string(getpid()));
            // Until the hub has relayed the post.
            client.sendPacket(3, P::kProtocolTypeRegister, P::kProtocolNotificationMessage, "");
            (void)client.receive();
            _exit(0);
        }
        ::close(child.port[0]);
    }

    Hub hub;
    RawClient watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(1));
    watcher.sendAck(1, "watcher-id", "watcher");
    const int port = hub.port();
    std::vector<unsigned> verified;
    for (Child& child : children) {
        ASSERT_EQ(::write(child.port[1], &port, sizeof port), static_cast<ssize_t>(sizeof port));
        std::unique_ptr<Protocol> post;
        while ((post = watcher.receive()) && Text(*post) != "from " + std::to_string(child.pid)) {
        }
        ASSERT_TRUE(post);
        verified.push_back(post->GetProcessID());
        ASSERT_EQ(waitpid(child.pid, nullptr, 0), child.pid);
        ::close(child.port[1]);
    }
    EXPECT_EQ(verified[0], static_cast<unsigned>(children[0].pid));
    EXPECT_EQ(verified[1], 0u) << "a later process took the identifier of one that had left";

    // This process announces an identifier, leaves the connection and announces it again.
    for (int round = 0; round < 2; ++round) {
        RawClient mine(hub.port());
        mine.sendAck(1, "mine-id", "mine");
        mine.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "mine");
        std::unique_ptr<Protocol> post;
        while ((post = watcher.receive()) && Text(*post) != "mine") {
        }
        ASSERT_TRUE(post);
        EXPECT_EQ(post->GetProcessID(), static_cast<unsigned>(getpid())) << "round " << round;
    }
}

// Status, response and device-close posts come only from the daemon and from plug-ins.
// Announcing client type 2 makes no one a plug-in: only the connection the service manager
// bound to the plug-in it launched speaks for an instrument.
TEST_F(DeviceServerTest, OnlyDaemonAndLaunchedPluginsPostStatusResponsesAndCloses)
{
    Hub hub;
    RawClient ordinary(hub.port()), impostor(hub.port()), plugin(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(4));
    watcher.sendAck(1, "watcher-id", "watcher");
    ordinary.sendAck(1, "app-id", "app");
    impostor.sendAck(2, "impostor-id", "/sys/devices/usb1/1-3");
    plugin.sendAck(2, "plugin-id", "/sys/devices/usb1/1-2");
    // What the plug-in at 1-2 would post for its instrument (a response to a command it made itself).
    const std::string self = std::to_string(getpid()) + "-plugin-id";
    const std::string path = "/sys/devices/usb1/1-2";
    for (std::uint32_t kind : {P::kProtocolNotificationStatus, P::kProtocolNotificationResponse,
                               P::kProtocolNotificationDeviceClose}) {
        const std::string genuine = kind == P::kProtocolNotificationResponse
                                        ? ResponsePost(self, self, "own-1", path, 0, "genuine")
                                        : DevicePost(static_cast<int>(kind), self, path);
        ordinary.sendPacket(3, P::kProtocolTypePost, kind, genuine);
        impostor.sendPacket(3, P::kProtocolTypePost, kind, genuine);
        plugin.sendPacket(3, P::kProtocolTypePost, kind, genuine);
        auto packet = watcher.receive();
        ASSERT_TRUE(packet);
        EXPECT_EQ(Text(*packet), genuine);
        EXPECT_EQ(packet->GetNotification(), kind);
    }
    for (RawClient* sender : {&ordinary, &impostor}) {
        sender->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand, "command");
        auto command = watcher.receive();
        ASSERT_TRUE(command);
        EXPECT_EQ(Text(*command), "command");
    }
    const std::string pid = std::to_string(getpid());
    EXPECT_EQ(hub.manager().snapshot(), (std::vector<std::string>{"connected /sys/devices/usb1/1-3 " + pid,
                                                                  "connected /sys/devices/usb1/1-2 " + pid}));

    plugin.close();
    ASSERT_TRUE(hub.waitForClients(3));
    const auto events = hub.manager().snapshot();
    EXPECT_EQ(events.back(), "plugin gone /sys/devices/usb1/1-2");
    EXPECT_EQ(events[events.size() - 2], "client gone plugin-id");
}

// Test hubs trust stand-in plug-ins; the daemon's own hub never does (the option is off).
TEST_F(DeviceServerTest, TestHubsTrustStandInPlugins)
{
    HubOptions options = Hub::Options();
    options.trustStandInPlugins = true;
    Hub hub(options);
    RawClient standIn(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    watcher.sendAck(1, "watcher-id", "watcher");
    standIn.sendAck(2, "stand-in-id", "/sys/devices/usb1/1-9");
    const std::string status = DevicePost(P::kProtocolNotificationStatus,
                                          std::to_string(getpid()) + "-stand-in-id", "/sys/devices/usb1/1-9");
    standIn.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationStatus, status);
    auto packet = watcher.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(Text(*packet), status);
    EXPECT_FALSE(HubOptions::FromSettings().trustStandInPlugins);
}

// What the plug-in the daemon launched may post for an instrument: its own instrument's
// statuses and closes, and answers to the commands it was handed and has not answered, or that
// it made itself. Whoever holds its connection can post nothing else through it.
TEST_F(DeviceServerTest, APluginSpeaksOnlyForItsInstrumentAndAnswersOnlyWhatItWasHanded)
{
    Hub hub;
    RecordingManager& manager = hub.manager();
    manager.handsCommands = true;
    const std::string own = manager.launchedPath, other = "/sys/devices/usb1/1-7";
    // The watcher asked the command the plug-in was handed: the answer is its to read.
    const std::string self = std::to_string(getpid()) + "-plugin-id",
                      asker = std::to_string(getpid()) + "-watcher";
    {
        std::lock_guard<std::mutex> guard(manager.mutex);
        manager.handed.insert(asker + "|handed-1");
    }
    RawClient plugin(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    plugin.sendAck(ConnectionIdentity::kPluginClientType, self, own);
    watcher.sendAck(1, asker, "app");
    struct Case
    {
        const char* what;
        std::uint32_t kind;
        std::string payload;
        bool relayed;
    };
    const Case cases[] = {
        {"its status", P::kProtocolNotificationStatus, DevicePost(P::kProtocolNotificationStatus, self, own),
         true},
        {"another's status", P::kProtocolNotificationStatus,
         DevicePost(P::kProtocolNotificationStatus, self, other), false},
        {"another's close", P::kProtocolNotificationDeviceClose,
         DevicePost(P::kProtocolNotificationDeviceClose, self, other), false},
        {"an answer it owes", P::kProtocolNotificationResponse,
         ResponsePost(self, asker, "handed-1", own, 0, "ok"), true},
        {"an answer to its own command", P::kProtocolNotificationResponse,
         ResponsePost(self, self, "own-1", own, 0, "notice"), true},
        {"an answer to a receipt it was not handed", P::kProtocolNotificationResponse,
         ResponsePost(self, asker, "made-up", own, 0, "forged"), false},
        {"an answer it owes, for another instrument", P::kProtocolNotificationResponse,
         ResponsePost(self, asker, "handed-1", other, 0, "forged"), false},
        {"a status that cannot be read", P::kProtocolNotificationStatus, "not a post", false},
        {"its close", P::kProtocolNotificationDeviceClose,
         DevicePost(P::kProtocolNotificationDeviceClose, self, own), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plugin.sendPacket(3, P::kProtocolTypePost, c.kind, c.payload);
        // Posts of one connection are relayed in order: the marker comes after the case's post.
        plugin.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "marker");
        std::unique_ptr<Protocol> packet = watcher.receive();
        ASSERT_TRUE(packet);
        if (c.relayed) {
            EXPECT_EQ(Text(*packet), c.payload);
            packet = watcher.receive();
            ASSERT_TRUE(packet);
        }
        EXPECT_EQ(Text(*packet), "marker");
    }
}

TEST_F(DeviceServerTest, TheDaemonsOwnConnection)
{
    HubOptions options = Hub::Options();
    options.daemonProcessId = getpid();
    Hub hub(options);
    RawClient daemon(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(2));
    watcher.sendAck(1, "watcher-id", "watcher");
    daemon.sendAck(1, "daemon-id", "qndd-server");
    daemon.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationStatus, "status");
    auto packet = watcher.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(Text(*packet), "status");
    daemon.close();
    ASSERT_TRUE(hub.waitForClients(1));
    EXPECT_TRUE(hub.manager().snapshot().empty()); // its leaving releases nothing
}

} // namespace
