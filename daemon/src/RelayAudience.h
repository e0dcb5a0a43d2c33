#pragma once

// Which connections receive a relayed post. Device records, closes, messages and small commands
// without data reach everyone (discovery and watching work as before); a command that carries
// a data blob or bulky arguments reaches only the users it belongs to (the sender's and the addressee's
// connections), the daemon, and the plug-ins serving its instrument; a response reaches the one
// connection whose command it answers (not its user's other connections), the daemon and
// those plug-ins. So a local
// user never reads another's measurements, downloads or uploads. A client on another host
// reads as a user of its own (its identity), never one with a local user; what it may spend
// of the hub is its host's (ShareOwnerOf).
//
// Every other connection gets what it needs of such a command from an ordinary client: its
// stand-in, a small command post with its name, instrument and receipt, without its arguments
// or data.
//
// The hub reads only the post's header fields (kind, receipt, device path, whether data is
// there), never the rest of its body.

#include "ConnectionIdentity.h"
#include "RemoteHosts.h"
#include "ShareOwner.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNData.h"
#include "qnd/protocol/Protocol.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

// The users whose commands each instrument (by its path) took, as its plug-in's answers
// show (an answer refusing the command for another's lock does not count): a measurement the
// instrument starts itself (its button) goes to them, besides the console user its plug-in
// runs as. Only paths the daemon bound a plug-in to are instruments; commands naming any
// other path note nobody. Bounded: past kMaxInstruments paths it starts afresh.
class InstrumentUsers
{
public:
    using Owner = std::int64_t;
    static constexpr std::size_t kMaxInstruments = 256;
    static constexpr std::size_t kMaxUsers = 16;
    // `path` is an instrument's: a plug-in the daemon started serves it.
    void know(const std::string& path);
    void note(const std::string& path, Owner owner);
    const std::vector<Owner>& of(const std::string& path) const;

private:
    std::unordered_map<std::string, std::vector<Owner>> mUsers;
};

class RelayAudience
{
public:
    // Whom a user's share is counted for: a local peer's uid, a remote client's identity
    // (above every uid), or kNoOwner for a peer the hub could not identify.
    using Owner = ShareOwner;
    static constexpr Owner kNoOwner = -1;
    // Share owners of other hosts start here, above uids and remote identities.
    static constexpr Owner kFirstRemoteHost = RemoteHosts::kFirstHost;
    // A command whose payload is larger (its arguments) goes where one carrying data goes.
    static constexpr std::size_t kSmallCommand = 64 * 1024;
    static Owner OwnerOf(const ConnectionIdentity& client);
    // Whom the connection's shares of the hub (waiting bytes, posts a second) count against: a
    // local peer's uid, as OwnerOf; for a client on another host, one owner for every
    // connection from its address, so that it cannot multiply its shares by connecting again
    // (what it may read stays per connection, as OwnerOf says). The addresses of one other host
    // (its network) split that host's one share between them (RemoteHosts::partsOf).
    static Owner ShareOwnerOf(const ConnectionIdentity& client);
    // Who the user of the connection is for the daemon's limits at an instrument (commands
    // waiting, locks awaited): a local peer's uid; for a client on another host, its host (its
    // network, as QND_HOST_PREFIX_V6 says), as every other limit of one user counts it.
    static Owner UserOf(const ConnectionIdentity& client);

    // The live connection that goes by a receipt's whole process identifier, of verified
    // process `pid` (ConnectionIdentity::goesBy): the one that asked; null when none does.
    using Askers = std::function<const ConnectionIdentity*(const std::string& identifier, int pid)>;

    // The audience of `packet` from `sender`. The addressee of a response is the live
    // connection `askers` finds by its receipt's whole process identifier, as the kernel verified
    // it (an answer whose asker has left reaches none of its user's connections). The addressee of
    // a plug-in's answer that was not refused for the lock is noted among its instrument's `users`.
    static RelayAudience Of(const ConnectionIdentity& sender, const Protocol& packet, const Askers& askers,
                            InstrumentUsers& users);

    bool includes(const ConnectionIdentity& receiver) const;
    bool everyone() const { return mEveryone; }
    // The payload a connection outside the audience gets instead of the post: a command's
    // stand-in; null when it gets nothing.
    QNDataRef standIn() const { return mStandIn.get(); }

private:
    void addOwner(Owner owner);

    bool mEveryone = true;
    const ConnectionIdentity* mSender = nullptr;
    const ConnectionIdentity* mAsker = nullptr; // the connection a response answers
    std::vector<Owner> mOwners;
    bool mToPlugins = false; // the plug-ins serving mDevicePath (every one when it is empty)
    std::string mDevicePath;
    QuenraDevice::Held<QNDataRef> mStandIn;
};
