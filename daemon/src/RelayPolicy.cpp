#include "RelayPolicy.h"

#include "PostCoder.h"

#include <string>

bool RelayPolicy::noteMissed(DeviceClient* receiver, std::size_t bytes)
{
    auto [it, first] = mMissed.try_emplace(receiver);
    ++it->second.posts;
    it->second.bytes += bytes;
    return first;
}

std::vector<DeviceClient*> RelayPolicy::missing() const
{
    std::vector<DeviceClient*> receivers;
    receivers.reserve(mMissed.size());
    for (const auto& entry : mMissed)
        receivers.push_back(entry.first);
    return receivers;
}

QuenraDevice::Held<QNDataRef> RelayPolicy::Notice(const Missed& missed, int pid)
{
    // A message of the hub's own (its process, as the hub vouches for every sender), which
    // every center delivers to its message observers.
    QuenraDevice::Post notice;
    notice.kind = QuenraDevice::kPostMessage;
    notice.sender = std::to_string(pid) + "-hub";
    notice.senderSource = "qndd";
    notice.name = QuenraDevice::MakeString(kMissedPostsName);
    notice.text = QuenraDevice::MakeString(
        "this connection read too slowly: the hub left out " + std::to_string(missed.posts) +
        " posts of other users to everyone (" + std::to_string(missed.bytes) +
        " bytes); its own posts, the answers to it and every status were sent");
    return QuenraDevice::EncodePost(notice);
}
