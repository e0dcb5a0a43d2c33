// DeviceServer's admission of new connections: the connection limits (all, per user, other
// hosts, and the last slots kept for those holding few), the hub's own connections that
// never count against them, and the refusal a peer past a limit is told.

#include "DeviceServer.h"

#include "QuenraDevice/QNLog.h"
#include "qnd/protocol/Acknowledgement.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace {

// Collects a packet's bytes, for a descriptor that no socket object owns.
struct PacketBytes
{
    std::string bytes;
    bool write(const void* data, std::size_t length)
    {
        bytes.append(static_cast<const char*>(data), length);
        return true;
    }
};

} // namespace

Networking::Socket* DeviceServer::socketCreateNewClientSocket(Networking::Socket*,
                                                              Networking::PlatformSocket descriptor)
{
    QNLogDebug("[DeviceServer::socketCreateNewClientSocket]\n");
    // The kernel says who connects (cheaply, from its socket table); the limits are judged on it.
    const std::optional<PeerSocket> peer = mPeerIdentity.findPeerSocket(descriptor);
    // A peer already gone can be neither verified nor answered: holding its descriptor until
    // its end of stream is read would only let connection churn escape every limit.
    if (peer && peer->gone())
        return nullptr;
    const char* refusal = admissionRefusal(peer, peer ? RemotePlace() : remotePlaceOf(descriptor, false));
    if (refusal && !isOwnConnection(peer)) {
        refuseConnection(descriptor, refusal, peer ? static_cast<long>(peer->uid) : -1L);
        return nullptr; // closed at once: the listener never waits on it
    }
    auto* client = new DeviceClient(context(), descriptor, &mClientParts);
    client->boundSendBuffer(kSendBufferBytes);
    client->identity().setPeer(peer);
    if (!peer) {
        const RemotePlace place = remotePlaceOf(descriptor, true);
        client->identity().setRemotePlace(place.host, place.address);
    }
    // Its raised send buffers count in its user's (or host address's) account.
    client->setSendBudget(
        mQueues.sendBudgetOf(RelayAudience::ShareOwnerOf(client->identity()), kSendBufferBytes));
    return client;
}

bool DeviceServer::isOwnConnection(const std::optional<PeerSocket>& peer) const
{
    return peer && mPeerIdentity.processOrChildHoldsSocket(static_cast<int>(::getpid()), peer->inode);
}

std::size_t DeviceServer::clientsOfUser(uid_t uid) const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return static_cast<std::size_t>(
        std::count_if(mClients.begin(), mClients.end(), [&](const DeviceClient* client) {
            return client->isConnected() && !client->identity().isOwnProcess() &&
                   client->identity().peerUid() == static_cast<long>(uid);
        }));
}

namespace {

// Whether a place is refused to one holding `mine` connections, of a limit that has `room`
// places left: the last `lastPart` places are kept for those holding fewer than `few`, so that
// whoever comes later still finds one, however the others arrived.
bool KeptForFew(std::size_t room, std::size_t lastPart, std::size_t mine, std::size_t few)
{
    return room <= lastPart && mine >= std::max<std::size_t>(1, few);
}

} // namespace

const char* DeviceServer::admissionRefusal(const std::optional<PeerSocket>& peer, const RemotePlace& place)
{
    const std::size_t total = clientCount();
    if (total >= mConnectionLimit)
        return "QND_MAX_CLIENTS";
    // The last eighth of every connection limit is kept for those holding few: local users
    // holding fewer than an eighth of a user's connections, a site holding fewer than that, an
    // address holding fewer than an eighth of that again.
    const std::size_t reserve = mConnectionLimit / 8;
    const std::size_t share = mOptions.maxClientsPerUser / 8;
    if (!peer) {
        // Other hosts come only into what the local users' reserve leaves, whatever the order of
        // arrival: every other host together takes at most QND_MAX_REMOTE_CLIENTS of that.
        const std::size_t remote = remoteClientsWhere([](const ConnectionIdentity&) { return true; });
        if (remote >= mRemoteConnectionLimit)
            return "QND_MAX_REMOTE_CLIENTS";
        if (total + reserve >= mConnectionLimit)
            return "QND_MAX_CLIENTS (the last connections are kept for local users)";
        const std::size_t room =
            std::min(mRemoteConnectionLimit - remote, mConnectionLimit - reserve - total);
        // Sites (networks of networks) share those places: the last of them go to sites holding
        // few, so that one site's networks cannot hold every place while another site waits.
        const std::size_t fromSite =
            place.site.empty() ? 0 : remoteClientsWhere([&](const ConnectionIdentity& client) {
                return mRemoteHosts.siteOf(client.remoteHost()) == place.site;
            });
        if (KeptForFew(room, mRemoteConnectionLimit / 8, fromSite, share))
            return "QND_MAX_REMOTE_CLIENTS (the last of other hosts' connections are kept for sites with "
                   "few, see QND_SITE_PREFIX_V6)";
        // Another host is one user however many connections it makes.
        const std::size_t fromThere =
            place.host == 0 ? 0 : remoteClientsWhere([&](const ConnectionIdentity& client) {
                return client.remoteHost() == place.host;
            });
        if (fromThere >= mOptions.maxClientsPerUser)
            return "QND_MAX_CLIENTS_PER_USER";
        // Within it, the last of its connections are one per fresh address: an address that holds
        // any waits, so that its machines together (however many addresses they use, up to that
        // many) cannot take a neighbour's place. A few each would let eight addresses take them all.
        const std::size_t fromAddress =
            place.address == 0 ? 0 : remoteClientsWhere([&](const ConnectionIdentity& client) {
                return client.remoteAddress() == place.address;
            });
        if (KeptForFew(mOptions.maxClientsPerUser - fromThere, share, fromAddress, 1))
            return "QND_MAX_CLIENTS_PER_USER (the last of a host's connections are kept for its addresses "
                   "holding none)";
        return nullptr;
    }
    // A few users at their own limit cannot fill every place.
    const bool inReserve = total + reserve >= mConnectionLimit;
    std::size_t mine = clientsOfUser(peer->uid);
    if (mine >= mOptions.maxClientsPerUser || (inReserve && mine >= std::max<std::size_t>(1, share))) {
        settleOwnConnections(peer->uid);
        mine = clientsOfUser(peer->uid);
    }
    if (mine >= mOptions.maxClientsPerUser)
        return "QND_MAX_CLIENTS_PER_USER";
    if (KeptForFew(mConnectionLimit - total, reserve, mine, share))
        return "QND_MAX_CLIENTS (the last connections are kept for users with few)";
    return nullptr;
}

void DeviceServer::settleOwnConnections(uid_t uid)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (DeviceClient* client : mClients) {
        if (!client->isConnected() || client->identity().isOwnProcess() ||
            client->identity().isAcknowledged() || client->identity().ownershipAsked() ||
            client->identity().peerUid() != static_cast<long>(uid))
            continue;
        client->identity().setOwnershipAsked();
        if (isOwnConnection(client->identity().peer()))
            client->identity().setOwnProcess();
    }
}

void DeviceServer::refuseConnection(Networking::PlatformSocket descriptor, const char* limit, long uid)
{
    // The peer's center learns why at once (it may try again later) instead of taking the
    // closed connection for a lost hub while its commands wait for answers.
    PacketBytes packet;
    const std::string record = qnd::protocol::EncodeAcknowledgement(
        qnd::protocol::Refusal(std::string("connection refused: ") + limit + " reached"));
    Protocol::WriteToSocket(&packet, record.data(), static_cast<unsigned>(record.size()), 3,
                            Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone,
                            static_cast<unsigned>(::getpid()));
    (void)::send(descriptor, packet.bytes.data(), packet.bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    // A close with unread bytes would reset the connection, and the answer with it.
    ::shutdown(descriptor, SHUT_WR);
    char drain[4096];
    while (::recv(descriptor, drain, sizeof drain, MSG_DONTWAIT) > 0) {
    }
    ++mRefusedConnections;
    // One line a second at most, however fast connections come.
    const double now = mOptions.clock->seconds();
    if (mLastRefusalLog >= 0 && now - mLastRefusalLog < 1.0)
        return;
    mLastRefusalLog = now;
    QNLogError(
        "[DeviceServer] - connection refused (uid %ld): %zu clients connected, %s reached (%lu refused so "
        "far)\n",
        uid, clientCount(), limit, mRefusedConnections);
}

std::size_t DeviceServer::clientCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mClients.size();
}
