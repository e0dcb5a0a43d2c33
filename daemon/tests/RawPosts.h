#pragma once

// Posts as a raw hub client writes them in the daemon's tests, under any process's receipt,
// and a raw client that waits until the hub serves it.

#include "QuenraDevice/Testing/CommandSender.h"
#include "QuenraDevice/Testing/RawClient.h"

#include "../../framework/src/PostCoder.h"

#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceResponse.h"

#include <memory>
#include <string>
#include <vector>

inline std::string Payload(const Protocol& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetDataLength());
}

inline std::string PayloadOf(const QuenraDevice::Post& post)
{
    QuenraDevice::HeldData bytes = QuenraDevice::EncodePost(post);
    return std::string(reinterpret_cast<const char*>(QNDataGetBytes(bytes.get())),
                       QNDataGetLength(bytes.get()));
}

// `name` for the test plug-in's instrument at `path`, carrying the receipt (`identifier`, `ticket`).
inline QNDeviceCommandRef CommandWithReceipt(const std::string& identifier, const std::string& ticket,
                                             const std::string& name, const std::string& path,
                                             const std::vector<std::uint8_t>* data = nullptr)
{
    using namespace QuenraDevice;
    QNDeviceCommandRef command = Testing::CreateCommand("TestPlugin", name, {}, path, data);
    ReceiptObject& receipt = *ObjectCast<CommandObject>(command)->receipt;
    receipt.processIdentifier = identifier;
    receipt.ticket = ticket;
    receipt.source = "other-user";
    return command;
}

// A command post as a client's center writes it, from the process `identifier` names.
// `sender` (empty: the same process) posts it.
inline std::string CommandPost(const std::string& identifier, const std::string& ticket,
                               const std::string& name, const std::string& path,
                               const std::vector<std::uint8_t>* data = nullptr,
                               const std::string& sender = {})
{
    using namespace QuenraDevice;
    Post post;
    post.kind = kPostCommand;
    post.sender = sender.empty() ? identifier : sender;
    post.command = Held<QNDeviceCommandRef>::Adopt(CommandWithReceipt(identifier, ticket, name, path, data));
    return PayloadOf(post);
}

// A response post with `code` and `message` to the command of receipt (`identifier`, `ticket`)
// for the instrument at `path`, as the process `sender` names writes it.
inline std::string ResponsePost(const std::string& sender, const std::string& identifier,
                                const std::string& ticket, const std::string& path, int code,
                                const std::string& message)
{
    using namespace QuenraDevice;
    Held<QNDeviceCommandRef> command =
        Held<QNDeviceCommandRef>::Adopt(CommandWithReceipt(identifier, ticket, "Ping", path));
    auto response = Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command.get()));
    QNDeviceCommandResponseSetCode(response.get(), code);
    Held<QNStringRef> text(QNStringCreateWithCString(message.c_str()));
    QNDeviceCommandResponseSetMessage(response.get(), text.get());
    Post post;
    post.kind = kPostResponse;
    post.sender = sender;
    post.response = std::move(response);
    return PayloadOf(post);
}

// A status or device-close post (`kind`) of the test plug-in's record for the instrument at
// `path`, as the process `sender` names writes it.
inline std::string DevicePost(int kind, const std::string& sender, const std::string& path)
{
    using namespace QuenraDevice;
    Post post;
    post.kind = kind;
    post.sender = sender;
    post.device = Held<QNDeviceRef>::Adopt(QNDeviceCreate());
    QNDeviceSetName(post.device.get(), QNConstStringCreateWithCString("TestPlugin"));
    Held<QNStringRef> text(QNStringCreateWithCString(path.c_str()));
    QNDeviceSetPath(post.device.get(), text.get());
    return PayloadOf(post);
}

// A raw client, acknowledged and served once its own "ready" came back.
inline std::unique_ptr<RawClient> Connect(int port, const std::string& identifier)
{
    auto client = std::make_unique<RawClient>(port);
    client->sendAck(1, identifier, "other-user");
    client->sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                       "ready " + identifier);
    for (;;) {
        std::unique_ptr<Protocol> packet = client->receive(30);
        if (!packet)
            return nullptr;
        if (Payload(*packet) == "ready " + identifier)
            return client;
    }
}
