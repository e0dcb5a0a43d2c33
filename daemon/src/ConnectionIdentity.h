#pragma once

// Who is on the other end of one hub connection, as the hub has decided it: where the peer is
// (a local process's socket, or another host's network and address), the process the kernel
// (or, for another host, the hub) vouches for once its acknowledgement is taken, and its role
// (the daemon's own connection, a plug-in the daemon bound, an ordinary client). Every part of
// the hub that decides by who a connection is reads it here, never from the connection.

#include "PeerIdentity.h"
#include "ShareOwner.h"

#include <optional>
#include <string>

class ConnectionIdentity
{
public:
    static constexpr int kOrdinaryClientType = 1;
    static constexpr int kPluginClientType = 2;

    // Whether the connection is a plug-in process the daemon launched: the daemon alone then
    // hands it the commands for its instrument (one queue per instrument, in the order the hub
    // received them), and the hub relays it no other process's commands.
    enum class CommandRoute
    {
        Unknown,       // not asked yet
        Relayed,       // every command, as relayed
        ThroughDaemon, // the daemon's commands and its own only
    };

    // What an acknowledgement that the hub took makes of the connection.
    struct Acknowledged
    {
        int clientType = 0;
        int processId = 0; // as the peer claims it
        std::string processIdentifier;
        std::string name;
        int verifiedProcessId = 0; // 0: none could be verified
        // Whether it is the hub's own process or a plug-in process it started, when that was
        // asked (a verified local process); else what was found before stands.
        std::optional<bool> ownProcess;
    };

    // --- Where the peer is, as the hub found it on accepting.
    // The peer's socket (none: another host, or not looked up).
    void setPeer(const std::optional<PeerSocket>& peer)
    {
        mPeer = peer;
        mPeerLooked = true;
    }
    const std::optional<PeerSocket>& peer() const { return mPeer; }
    // The peer's user, -1 when the peer is on another host or not looked up.
    long peerUid() const { return mPeer ? static_cast<long>(mPeer->uid) : -1L; }
    // For a peer the kernel does not know here (another host): the owner that every connection
    // from its host (its network, see RemoteHosts::HostKey) shares, and the owner of its own
    // address within that host, whose part of the host's shares it spends (see
    // RelayAudience::ShareOwnerOf); 0 when none was given.
    void setRemotePlace(ShareOwner host, ShareOwner address)
    {
        mRemoteHost = host;
        mRemoteAddress = address;
    }
    ShareOwner remoteHost() const { return mRemoteHost; }
    ShareOwner remoteAddress() const { return mRemoteAddress; }

    // For a local peer: whether process `pid` is the one on the other end of `descriptor`, as
    // the kernel says (asked again where what it said at accept may be stale). Nothing for a peer
    // the kernel does not know here (another host).
    std::optional<bool> isPeerProcess(const PeerIdentity& kernel, int descriptor, int pid);

    // --- Who it is, fixed when its acknowledgement is taken.
    // The identity the hub issued to a peer on another host (once per connection); 0 none.
    int remoteIdentity() const { return mRemoteIdentity; }
    void setRemoteIdentity(int identity) { mRemoteIdentity = identity; }
    // `daemonProcessId`: the daemon's own process, whose connection this is when the kernel
    // verified that process on this machine.
    void acknowledge(const Acknowledged& acknowledged, int daemonProcessId);
    // True once an acknowledgement was taken (whether or not its process could be verified).
    bool isAcknowledged() const { return mAcknowledged; }
    int clientType() const { return mClientType; }
    const std::string& name() const { return mName; }
    int processId() const { return mProcessId; }
    const std::string& processIdentifier() const { return mProcessIdentifier; }
    // The process the kernel says is on the other end, once an acknowledgement named it; 0 none.
    int verifiedProcessId() const { return mVerifiedProcessId; }
    // True for a peer on another host, once its acknowledgement gave it an identity of the
    // hub's (verifiedProcessId() is then that identity, never a local process id).
    bool isRemote() const { return mRemoteIdentity != 0; }
    // Whether this connection goes by the whole process identifier `identifier` of verified
    // process `pid`: the one that asked a command of that receipt.
    bool goesBy(const std::string& identifier, int pid) const
    {
        return mAcknowledged && mVerifiedProcessId == pid && mProcessIdentifier == identifier;
    }
    // The process identifier a remote connection goes by: its identity, then what follows the
    // first "-" of the identifier it announced, so receivers see the identity the hub vouches for.
    static std::string RemoteProcessIdentifier(int identity, const std::string& announced);

    // --- Its role.
    // The daemon's own connection: its posts never wait, nor count in any share.
    bool isDaemon() const { return mDaemon; }
    // True once the peer is verified as the hub's own process or a plug-in process it started.
    bool isOwnProcess() const { return mOwnProcess; }
    // Set by the hub when, before any acknowledgement, it found that its own process tree
    // holds the peer's socket (asked once, when the peer's user reached a limit).
    void setOwnProcess() { mOwnProcess = true; }
    bool ownershipAsked() const { return mOwnershipAsked; }
    void setOwnershipAsked() { mOwnershipAsked = true; }
    // Set by the service manager once it bound this connection to the plug-in process it
    // launched for an instrument: from then on it speaks for that instrument.
    void setSpeaksForInstrument() { mSpeaksForInstrument = true; }
    bool speaksForInstrument() const { return mSpeaksForInstrument; }
    CommandRoute commandRoute() const { return mCommandRoute; }
    void setCommandRoute(CommandRoute route) { mCommandRoute = route; }
    // The daemon and the plug-ins it started: their posts and queues are no user's share.
    bool isExemptFromShares() const { return mOwnProcess || mSpeaksForInstrument || mDaemon; }
    // An ordinary client of a local user, verified, whose commands are relayed to it.
    bool isOrdinaryLocal() const
    {
        return mPeer && !isRemote() && mVerifiedProcessId != 0 && mClientType == kOrdinaryClientType &&
               !isExemptFromShares() && mCommandRoute != CommandRoute::ThroughDaemon;
    }

    // --- How it speaks: the header form of its last packet, which the hub writes back to it.
    int protocolVersion() const { return mProtocolVersion; }
    void setProtocolVersion(int version) { mProtocolVersion = version; }

private:
    bool mPeerLooked = false;
    std::optional<PeerSocket> mPeer;
    ShareOwner mRemoteHost = 0;
    ShareOwner mRemoteAddress = 0;
    int mRemoteIdentity = 0;
    bool mAcknowledged = false;
    int mClientType = 0;
    std::string mName;
    int mProcessId = 0;
    std::string mProcessIdentifier;
    int mVerifiedProcessId = 0;
    bool mDaemon = false;
    bool mOwnProcess = false;
    bool mOwnershipAsked = false;
    bool mSpeaksForInstrument = false;
    CommandRoute mCommandRoute = CommandRoute::Unknown;
    int mProtocolVersion = 1;
};
