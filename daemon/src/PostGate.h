#pragma once

// Who may post what: every check of a sender's right to a kind of post is here, decided by who
// the sender is (its ConnectionIdentity). Statuses, responses and device closes speak for
// instruments: the daemon's, and a plug-in's for its own instrument only. Every other kind
// anyone verified or not may post (its receivers judge it).

#include "ConnectionIdentity.h"

#include "qnd/protocol/Protocol.h"

#include <functional>
#include <string>

class PostGate
{
public:
    // Whether the plug-in bound on the sender's connection was handed the command of receipt
    // key `commandKey` and has not answered it finally.
    using OwesAnswer = std::function<bool(const std::string& commandKey)>;

    // Null when `sender` may post `packet`, else why not.
    static const char* WhyMayNotPost(const ConnectionIdentity& sender, const Protocol& packet,
                                     const OwesAnswer& owesAnswer);
    // Whether the sender's own posts of `notification` are no user's share.
    static bool PostsAreExempt(const ConnectionIdentity& sender, Protocol::Notification notification);

private:
    // A plug-in's post that speaks for an instrument: only for its own, and only answers to the
    // commands it was handed (or made up itself).
    static const char* WhyPluginMayNotPost(const ConnectionIdentity& sender, const Protocol& packet,
                                           const OwesAnswer& owesAnswer);
};
