#pragma once

// Whose each sender on the hub is. A sender is a process identifier; its user is a local uid,
// or a remote host as the hub counts it in its shares (every connection from one host is one
// user). Every per-user limit of the daemon (commands waiting at an instrument, Locks awaited)
// asks here, so that they all count the same users as the hub does.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class SenderDirectory
{
public:
    using User = std::int64_t;
    // The hub's answer: the user of the connection that goes by `sender`, nothing when none does.
    using Lookup = std::function<std::optional<User>(const std::string& sender)>;

    void setLookup(Lookup lookup) { mLookup = std::move(lookup); }
    // Nothing for a sender the hub does not hold (it left, or never was), or without a hub.
    std::optional<User> userOf(const std::string& sender) const
    {
        return mLookup ? mLookup(sender) : std::nullopt;
    }
    // Whether the hub holds a connection of `sender`; without a hub every sender counts as there.
    bool isConnected(const std::string& sender) const { return !mLookup || mLookup(sender).has_value(); }

private:
    Lookup mLookup;
};
