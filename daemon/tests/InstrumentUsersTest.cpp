// Who receives the measurements an instrument starts itself (its button): the users whose
// commands its plug-in took. A command refused for another's lock makes no one a user.

#include "HubFixture.h"
#include "OtherUser.h"
#include "QuenraDevice/Testing/CommandSender.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RawClient.h"

#include "../../framework/src/PostCoder.h"

#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDeviceResponse.h"

#include <gtest/gtest.h>

namespace {

using P = Protocol;
using QuenraDevice::Testing::CreateCommand;

std::string Payload(const Protocol& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetDataLength());
}

std::string Encoded(QuenraDevice::Post& post)
{
    QuenraDevice::HeldData bytes = QuenraDevice::EncodePost(post);
    return std::string(reinterpret_cast<const char*>(QNDataGetBytes(bytes.get())),
                       QNDataGetLength(bytes.get()));
}

// A command to the instrument at `path` from the process `identifier` names.
QuenraDevice::Held<QNDeviceCommandRef> Command(const std::string& identifier, const std::string& ticket,
                                               const std::string& name, const std::string& path)
{
    using namespace QuenraDevice;
    Held<QNDeviceCommandRef> command =
        Held<QNDeviceCommandRef>::Adopt(CreateCommand("TestTinto", name, {}, path));
    ReceiptObject& receipt = *ObjectCast<CommandObject>(command.get())->receipt;
    receipt.processIdentifier = identifier;
    receipt.ticket = ticket;
    receipt.source = "app";
    return command;
}

// Builds the bytes of a command post from `identifier` asking for "Measure" on the instrument at
// `path`, ready to send as a command notification.
std::string CommandPost(const std::string& identifier, const std::string& ticket, const std::string& path)
{
    QuenraDevice::Post post;
    post.kind = QuenraDevice::kPostCommand;
    post.sender = identifier;
    post.command = Command(identifier, ticket, "Measure", path);
    return Encoded(post);
}

// The plug-in's answer to `command` with `code`, with a measurement's bytes when `data`.
std::string ResponsePost(const std::string& plugin, QNDeviceCommandRef command, int code, bool data)
{
    using namespace QuenraDevice;
    Post post;
    post.kind = kPostResponse;
    post.sender = plugin;
    post.senderIsServer = true;
    // The response is created from the command it answers, and B's reader relies on it carrying
    // that command's receipt: B tells its own answers from the button's by receipt process
    // identifier and ticket.
    post.response = Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command));
    QNDeviceCommandResponseSetCode(post.response.get(), code);
    // A response with data, whose receipt is another process's, is what B counts as a button
    // measurement.
    if (data) {
        const std::string values = "BUTTON-MEASUREMENT";
        HeldData bytes = HeldData::Adopt(QNDataCreateWithBytes(values.data(), values.size()));
        QNDeviceCommandResponseSetData(post.response.get(), bytes.get());
    }
    return Encoded(post);
}

// User B sends a command its plug-in refuses for another's lock, then one it takes; after each,
// the instrument's button measures: B receives the button's measurement only after the
// command the plug-in took.
TEST(InstrumentUsers, OnlyACommandThePluginTookMakesItsSenderAUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's client needs root to change user";
    Hub hub;
    const std::string path = hub.manager().launchedPath;
    const std::string pluginId = std::to_string(getpid()) + "-plugin";
    // The plug-in joins with the plug-in client type for the launched path, then sends itself a
    // message and reads until that message comes back, so the hub has handled its joining before B
    // connects.
    RawClient plugin(hub.port());
    plugin.sendAck(ConnectionIdentity::kPluginClientType, pluginId, path);
    plugin.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "plugin ready");
    for (auto packet = plugin.receive(kEventSeconds); packet && Payload(*packet) != "plugin ready";
         packet = plugin.receive(kEventSeconds)) {
    }

    const int port = hub.port();
    // B runs in a child process under another user and reports each stage as a line through
    // `self.tell`; the parent reads these lines with `readLine`, so both sides move through each
    // round together.
    OtherUser b([port, path](OtherUser& self) {
        RawClient client(port);
        const std::string id = std::to_string(getpid()) + "-b";
        client.sendAck(1, id, "app");
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "joined " + id);
        // Counts responses carrying data whose receipt names another process, that is, button
        // measurements the hub delivered to B; the count is kept across both rounds.
        int buttons = 0;
        // Reads until a message `text`, or the answer to `ticket`; answers its code.
        auto readUntil = [&](const std::string& text, const std::string& ticket) -> std::optional<int> {
            // A matched message gives 0, B's own answer gives its code; nullopt means nothing came
            // within kEventSeconds.
            for (auto packet = client.receive(kEventSeconds); packet;
                 packet = client.receive(kEventSeconds)) {
                if (packet->GetNotification() == P::kProtocolNotificationMessage && Payload(*packet) == text)
                    return 0;
                if (packet->GetNotification() != P::kProtocolNotificationResponse)
                    continue;
                auto summary = QuenraDevice::PeekPost(packet->GetNotification(), packet->GetData(),
                                                      packet->GetDataLength(), nullptr);
                if (!summary)
                    continue;
                if (summary->receiptProcessIdentifier == id && summary->receiptTicket == ticket)
                    return summary->code;
                if (summary->receiptProcessIdentifier != id && summary->carriesData)
                    ++buttons;
            }
            return std::nullopt;
        };
        // The child's exit codes 3 and 4 mark where it stopped waiting; the parent expects 0.
        if (!readUntil("joined " + id, ""))
            return 3;
        self.tell("joined");
        // The tickets go in the same order as the parent's rounds, so each answer and measurement
        // lines up with its round.
        for (const std::string ticket : {"refused", "taken"}) {
            client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                              CommandPost(id, ticket, path));
            const std::optional<int> code = readUntil("", ticket);
            self.tell("answered " + (code ? std::to_string(*code) : std::string("none")));
            // The plug-in sends this message after its button's response, so reading up to it lets
            // the button's response be counted first.
            if (!readUntil("measured " + ticket, ""))
                return 4;
            self.tell("buttons " + std::to_string(buttons));
        }
        return 0;
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(kEventSeconds), "joined");

    int button = 0;
    // The plug-in answers B's first command with -1022 and its second with 0, and only the 0
    // answer is meant to make B a user.
    for (const auto& [ticket, code] : {std::pair<std::string, int>{"refused", -1022}, {"taken", 0}}) {
        // The plug-in answers B's command, then its button measures.
        std::unique_ptr<Protocol> received;
        for (received = plugin.receive(kEventSeconds);
             received && received->GetNotification() != P::kProtocolNotificationCommand;
             received = plugin.receive(kEventSeconds)) {
        }
        ASSERT_TRUE(received) << "B's command did not reach the plug-in";
        auto decoded = QuenraDevice::DecodePost(received->GetNotification(), received->GetData(),
                                                received->GetDataLength(), nullptr);
        ASSERT_TRUE(decoded && decoded->command);
        plugin.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationResponse,
                          ResponsePost(pluginId, decoded->command.get(), code, false));
        ASSERT_EQ(b.readLine(kEventSeconds), "answered " + std::to_string(code));
        // The button's measurement answers a command the plug-in made under its own identifier, so
        // no receipt names B; B can receive it only as a user of the instrument.
        auto own = Command(pluginId, "button" + std::to_string(++button), "BeginMeasure", path);
        plugin.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationResponse,
                          ResponsePost(pluginId, own.get(), 0, true));
        plugin.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "measured " + ticket);
        // Because the count is cumulative, it stays 0 after the refused round and becomes 1 after
        // the taken one.
        EXPECT_EQ(b.readLine(kEventSeconds), code == 0 ? "buttons 1" : "buttons 0")
            << "after B's command was " << ticket;
    }
    EXPECT_EQ(b.wait(kEventSeconds), 0);
}

} // namespace
