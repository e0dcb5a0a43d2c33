// The hub as the daemon runs it: its service manager's start (plug-ins loaded, the bus read) comes
// before the loop turns and makes the daemon's own connection. The client's process changes
// user, which needs root: skipped otherwise.

#include "DeviceServerFixture.h"
#include "OtherUser.h"
#include "RawPosts.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNReceipt.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

using P = Protocol;

constexpr const char* kPath = "/sys/devices/usb1/1-2";

// The ticket of the command `packet` carries; empty when it carries none.
std::string CommandTicket(const Protocol& packet)
{
    if (packet.GetNotification() != P::kProtocolNotificationCommand)
        return std::string();
    const auto post =
        QuenraDevice::DecodePost(packet.GetNotification(), packet.GetData(), packet.GetDataLength(), nullptr);
    if (!post || !post->command)
        return std::string();
    return QNReceiptGetTicket(QNDeviceCommandGetReceipt(post->command.get()));
}

// On a loaded machine the daemon's start may take longer than the hub holds other clients'
// posts for the daemon's own connection. A client that connected and sent a command before
// that connection acknowledged is answered, once: the hold counts from the end of start, when
// the connection it made can be accepted at all.
TEST_F(DeviceServerTest, ACommandSentWhileTheDaemonStartsSlowlyIsAnsweredOnce)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the client's process changes user, which needs root";
    constexpr double kHoldSeconds = 5;
    HubOptions options = Hub::Options();
    options.daemonProcessId = getpid(); // this process's connections are the daemon's own
    options.daemonWaitSeconds = kHoldSeconds;

    std::promise<void> starting, clientSent;
    std::shared_future<void> sent = clientSent.get_future().share();
    Hub hub(options, [&starting, sent](Hub&) {
        // Slower than the hold, counted from start's beginning, and the client's command came
        // meanwhile.
        const auto began = std::chrono::steady_clock::now();
        starting.set_value();
        if (sent.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            return;
        std::this_thread::sleep_until(began + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(kHoldSeconds + 0.1)));
    });

    // The client's process is forked while the hub's thread waits in start, holding no lock
    // the child could need.
    ASSERT_EQ(starting.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const int port = hub.port();
    OtherUser client([port](OtherUser& self) {
        RawClient raw(port);
        const std::string identifier = std::to_string(getpid()) + "-waiting";
        // In one write: the hub reads the command in the same turn as the acknowledgement.
        std::vector<std::uint8_t> bytes = RawClient::Packet(
            3, P::kProtocolTypeAck, P::kProtocolNotificationNone,
            RawClient::AckRecord(1, getpid(), identifier, "waiting"), Protocol::Now(), getpid());
        const std::vector<std::uint8_t> command =
            RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                              CommandPost(identifier, "held-1", "Status", kPath), Protocol::Now(), getpid());
        bytes.insert(bytes.end(), command.begin(), command.end());
        raw.send(bytes);
        self.tell("sent");
        // Every answer to it comes before the daemon's "done", which it posts after answering.
        int answers = 0;
        for (;;) {
            std::unique_ptr<Protocol> packet = raw.receive(120);
            if (!packet)
                return 1;
            if (packet->GetNotification() == P::kProtocolNotificationResponse)
                ++answers;
            else if (Text(*packet) == "done")
                break;
        }
        self.tell("answers " + std::to_string(answers));
        return 0;
    });
    ASSERT_TRUE(client.started());
    const std::string told = client.readLine(60);
    clientSent.set_value();
    ASSERT_EQ(told, "sent");
    // As the daemon's own center does, its connection comes once the loop turns (after start),
    // here once the hub has read the client's acknowledgement, and the command with it.
    const std::string asker = std::to_string(client.pid()) + "-waiting";
    bool known = false;
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !known && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(2)))
        hub.call([&] { known = hub.server().ownerOfProcessIdentifier(asker).has_value(); });
    ASSERT_TRUE(known) << "the hub never read the client";
    auto daemon = std::make_unique<RawClient>(port);
    daemon->sendAck(1, "daemon-id", "qndd-server");

    std::string ticket;
    while (ticket.empty()) {
        std::unique_ptr<Protocol> packet = daemon->receive(30);
        ASSERT_TRUE(packet) << "the daemon's own connection was never sent the command held for it";
        ticket = CommandTicket(*packet);
    }
    EXPECT_EQ(ticket, "held-1");
    daemon->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationResponse,
                       ResponsePost("daemon-id", asker, "held-1", kPath, 0, "answered"));
    daemon->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "done");
    EXPECT_EQ(client.readLine(60), "answers 1");
    // Its own "done" comes back to it after whatever was relayed to it before: the command came once.
    int again = 0;
    for (;;) {
        std::unique_ptr<Protocol> packet = daemon->receive(60);
        ASSERT_TRUE(packet);
        if (packet->GetNotification() == P::kProtocolNotificationMessage && Text(*packet) == "done")
            break;
        again += CommandTicket(*packet) == "held-1" ? 1 : 0;
    }
    EXPECT_EQ(again, 0) << "the held command was relayed again";
    EXPECT_EQ(client.wait(30), 0);
}

} // namespace
