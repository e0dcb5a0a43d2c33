#pragma once

// Whom the hub serves: the connection limits (all, per user, other hosts, and the last places
// kept for those holding few), counted per local user and, for other hosts, per site, host
// (network) and address; the hub's own connections that never count against them; and the
// refusal a peer past a limit is told. Asked by the hub for each connection it accepts.

#include "ConnectionIdentity.h"
#include "HubOptions.h"
#include "PeerIdentity.h"
#include "RemoteHosts.h"

#include "QuenraDevice/Networking/Socket.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>

class Admission
{
public:
    // The hub's connections: how many it holds (gone ones not yet removed too), and who each
    // one still connected is (called under the hub's lock).
    using Count = std::function<std::size_t()>;
    using EachConnected = std::function<void(const std::function<void(ConnectionIdentity&)>& each)>;

    // `mutex`: the hub's, under which its connections and `hosts` are read.
    Admission(const HubOptions& options, const PeerIdentity& peers, RemoteHosts& hosts,
              std::recursive_mutex& mutex, Count count, EachConnected eachConnected);

    // Whether a new connection on `descriptor` is served; when it is, `identity` holds where its
    // peer is (its socket, or its place on another host). One that is not is told why and
    // closed, or was already gone.
    bool admit(Networking::PlatformSocket descriptor, ConnectionIdentity& identity);
    // A served connection went: the last one from another host's address, or from that host,
    // takes its entry with it.
    void left(const ConnectionIdentity& identity);

private:
    using Place = RemoteHosts::Place;
    // Why a new connection of `peer` (from `place` when it is on another host) is not served
    // (the limit's name), or null.
    const char* refusal(const std::optional<PeerSocket>& peer, const Place& place);
    // Whether the connection of `peer` comes from this process or a plug-in process it
    // started (asked only once a connection limit is reached).
    bool isOwnConnection(const std::optional<PeerSocket>& peer) const;
    // Connections of local user `uid`, the hub's own left out.
    std::size_t ofUser(uid_t uid) const;
    // Served connections from other hosts that `count` takes.
    std::size_t fromOtherHosts(const std::function<bool(const ConnectionIdentity&)>& count) const;
    // The place of the peer on the other end of `descriptor`, for a peer on another host; with
    // `issue`, new owners when no connection from there is served yet; else 0 for those.
    Place placeOf(Networking::PlatformSocket descriptor, bool issue);
    // Connections of `uid` not acknowledged yet may be the daemon's own or its plug-ins':
    // asked once each, when that user reaches a limit, so that they never count against it.
    void settleOwnConnections(uid_t uid);
    // Tells the peer why (so its center does not wait for answers), then it is closed.
    void refuse(Networking::PlatformSocket descriptor, const char* limit, long uid);

    const HubOptions& mOptions;
    const PeerIdentity& mPeers;
    RemoteHosts& mHosts;
    std::recursive_mutex& mMutex;
    Count mCount;
    EachConnected mEachConnected;
    // Connections served at once: QND_MAX_CLIENTS, and never more than the descriptors this
    // process may open, less what the daemon keeps for itself.
    std::size_t mConnectionLimit = 0;
    // Connections from other hosts served at once, all of them together: QND_MAX_REMOTE_CLIENTS,
    // and never more than the connection limit less its last eighth, which only local peers
    // (those the kernel names) may take.
    std::size_t mRemoteConnectionLimit = 0;
    unsigned long mRefused = 0;
    double mLastRefusalLog = -1.0;
};
