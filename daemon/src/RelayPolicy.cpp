/*
 * Counts, for each receiver, the posts and bytes the hub left out for it, with its own user's
 * apart from others', and encodes a hub message telling it what it missed.
 */
#include "RelayPolicy.h"

#include "PostCoder.h"

#include <string>

bool RelayPolicy::noteMissed(DeviceClient* receiver, std::size_t bytes, bool own)
{
    // try_emplace adds an entry only on this receiver's first miss; the returned flag tells the
    // caller that this receiver has just begun missing posts.
    auto [it, first] = mMissed.try_emplace(receiver);
    Missed& missed = it->second;
    if (own) {
        ++missed.ownPosts;
        missed.ownBytes += bytes;
    } else {
        ++missed.posts;
        missed.bytes += bytes;
    }
    return first;
}

std::vector<DeviceClient*> RelayPolicy::missing() const
{
    std::vector<DeviceClient*> receivers;
    receivers.reserve(mMissed.size());
    // The order follows the unordered map, so it is unspecified.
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
    // For example, pid 812 gives the sender "812-hub".
    notice.sender = std::to_string(pid) + "-hub";
    notice.senderSource = "qndd";
    notice.name = QuenraDevice::MakeString(kMissedPostsName);
    // With no own posts missed, the text ends "bytes); its own posts and the answers to it were
    // sent"; otherwise the own count and bytes join the sentence before "the posts it sent
    // itself".
    const std::string own = missed.ownPosts == 0
                                ? std::string("its own posts")
                                : "and, while the hub held all it may, " + std::to_string(missed.ownPosts) +
                                      " posts of its own user to everyone (" +
                                      std::to_string(missed.ownBytes) + " bytes); the posts it sent itself";
    notice.text = QuenraDevice::MakeString(
        "this connection read too slowly: the hub left out " + std::to_string(missed.posts) +
        " posts of other users and instruments' statuses to everyone (" + std::to_string(missed.bytes) +
        " bytes)" + (missed.ownPosts == 0 ? "; " : " ") + own + " and the answers to it were sent");
    return QuenraDevice::EncodePost(notice);
}
