#pragma once

// How posts travel: each is one coded dictionary (the payload of a type-4 hub packet whose
// notification names the kind). The decoder takes bytes from any hub client: it checks the
// kind and the type of every field it reads, and refuses the whole post on any mismatch.

#include "DeviceObjects.h"

#include "QuenraDevice/QNData.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace QuenraDevice {

enum PostKind
{
    kPostCommand = 1,
    kPostStatus = 2,
    kPostMessage = 3,
    kPostResponse = 4,
    kPostDeviceClose = 5,
};

struct Post
{
    int kind = 0;
    std::string sender;       // the posting process's identifier
    std::string senderSource; // its source name
    bool senderIsServer = false;
    Held<QNDeviceCommandRef> command;          // kPostCommand
    Held<QNDeviceCommandResponseRef> response; // kPostResponse
    Held<QNDeviceRef> device;                  // kPostStatus, kPostDeviceClose
    HeldString name, text;                     // kPostMessage
};

// What a receiver needs to know of a post before it decides to decode it: its kind, sender, the
// device it names and the receipt it carries. Empty texts for fields the post lacks.
struct PostSummary
{
    int kind = 0;
    std::string sender;
    std::string senderSource; // its source name, when it gives one
    std::string deviceName;   // of a command, response or device record; a message's name
    std::string devicePath;   // of a command or response; a device record's "DevicePath" attribute
    std::string receiptProcessIdentifier, receiptTicket; // of a command or response
    // A command's or response's data blob, or a response's measurements: what only its own
    // user may read.
    bool carriesData = false;
    std::string commandName; // of a command or response, when it can be read
    std::int32_t code = 0;   // of a response
};

// The summary of a payload received under `notification`, read from the few values it needs
// (each checked as the decoder checks it) without decoding the rest: nothing (and `problem`
// set) when those values are missing, malformed or of the wrong kind. A post that passes may
// still be refused by DecodePost for something elsewhere in it. For a command refused for what
// it names (its device name or path), `receiptOnly` (when given) gets its kind, sender and
// receipt: enough to answer it.
std::optional<PostSummary> PeekPost(unsigned notification, const void* bytes, std::size_t length,
                                    std::string* problem, PostSummary* receiptOnly = nullptr);

// The payload; null when the post holds a value the coder cannot carry.
HeldData EncodePost(const Post& post);
// The post of a payload received under `notification`; nothing (and `problem` set) for bytes
// that are no such post.
std::optional<Post> DecodePost(unsigned notification, const void* bytes, std::size_t length,
                               std::string* problem);

} // namespace QuenraDevice
