// Admission of new connections: the connection limits (all, per user, other hosts, and the last
// slots kept for those holding few), the hub's own connections that never count against them,
// and the refusal a peer past a limit is told.

#include "Admission.h"

#include "QuenraDevice/QNLog.h"
#include "qnd/protocol/Acknowledgement.h"
#include "qnd/protocol/Protocol.h"

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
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

// Descriptors the daemon keeps for itself beyond its clients' (logs, locks, plug-in
// processes, peer lookups): no client can make it run out of them.
constexpr std::size_t kOwnDescriptors = 64;

std::size_t DescriptorBound()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return descriptors > 2 * kOwnDescriptors ? descriptors - kOwnDescriptors : descriptors / 2;
}

} // namespace

Admission::Admission(const HubOptions& options, const PeerIdentity& peers, RemoteHosts& hosts,
                     std::recursive_mutex& mutex, Count count, EachConnected eachConnected)
    : mOptions(options), mPeers(peers), mHosts(hosts), mMutex(mutex), mCount(std::move(count)),
      mEachConnected(std::move(eachConnected))
{
    mConnectionLimit = std::min(mOptions.maxClients, DescriptorBound());
    mRemoteConnectionLimit = std::min(mOptions.maxRemoteClients, mConnectionLimit - mConnectionLimit / 8);
}

bool Admission::admit(Networking::PlatformSocket descriptor, ConnectionIdentity& identity)
{
    // The kernel says who connects (cheaply, from its socket table); the limits are judged on it.
    const std::optional<PeerSocket> peer = mPeers.findPeerSocket(descriptor);
    // A peer already gone can be neither verified nor answered: holding its descriptor until
    // its end of stream is read would only let connection churn escape every limit.
    if (peer && peer->gone())
        return false;
    const char* why = refusal(peer, peer ? Place() : placeOf(descriptor, false));
    if (why && !isOwnConnection(peer)) {
        refuse(descriptor, why, peer ? static_cast<long>(peer->uid) : -1L);
        return false; // closed at once: the listener never waits on it
    }
    identity.setPeer(peer);
    if (!peer) {
        const Place place = placeOf(descriptor, true);
        identity.setRemotePlace(place.host, place.address);
    }
    return true;
}

bool Admission::isOwnConnection(const std::optional<PeerSocket>& peer) const
{
    return peer && mPeers.processOrChildHoldsSocket(static_cast<int>(::getpid()), peer->inode);
}

std::size_t Admission::ofUser(uid_t uid) const
{
    std::size_t count = 0;
    mEachConnected([&](const ConnectionIdentity& client) {
        if (!client.isOwnProcess() && client.peerUid() == static_cast<long>(uid))
            ++count;
    });
    return count;
}

std::size_t Admission::fromOtherHosts(const std::function<bool(const ConnectionIdentity&)>& count) const
{
    std::size_t counted = 0;
    mEachConnected([&](const ConnectionIdentity& client) {
        if (!client.peer() && count(client))
            ++counted;
    });
    return counted;
}

Admission::Place Admission::placeOf(Networking::PlatformSocket descriptor, bool issue)
{
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return {};
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mHosts.placeOf(storage, issue);
}

void Admission::left(const ConnectionIdentity& identity)
{
    if (identity.remoteHost() == 0)
        return;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const ShareOwner address = identity.remoteAddress();
    const ShareOwner host = identity.remoteHost();
    if (address != 0 && fromOtherHosts([&](const ConnectionIdentity& client) {
                            return client.remoteAddress() == address;
                        }) == 0)
        mHosts.forgetAddress(address);
    if (fromOtherHosts([&](const ConnectionIdentity& client) { return client.remoteHost() == host; }) == 0)
        mHosts.forgetHost(host);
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

const char* Admission::refusal(const std::optional<PeerSocket>& peer, const Place& place)
{
    const std::size_t total = mCount();
    if (total >= mConnectionLimit)
        return "QND_MAX_CLIENTS";
    // The last eighth of every connection limit is kept for those holding few: local users
    // holding fewer than an eighth of a user's connections, a site holding fewer than that, and
    // within one other host, an address holding none.
    const std::size_t reserve = mConnectionLimit / 8;
    const std::size_t share = mOptions.maxClientsPerUser / 8;
    if (!peer) {
        // Other hosts come only into what the local users' reserve leaves, whatever the order of
        // arrival: every other host together takes at most QND_MAX_REMOTE_CLIENTS of that.
        const std::size_t remote = fromOtherHosts([](const ConnectionIdentity&) { return true; });
        if (remote >= mRemoteConnectionLimit)
            return "QND_MAX_REMOTE_CLIENTS";
        if (total + reserve >= mConnectionLimit)
            return "QND_MAX_CLIENTS (the last connections are kept for local users)";
        const std::size_t room =
            std::min(mRemoteConnectionLimit - remote, mConnectionLimit - reserve - total);
        // Sites (networks of networks) share those places: the last of them go to sites holding
        // few, so that one site's networks cannot hold every place while another site waits.
        const std::size_t fromSite =
            place.site.empty() ? 0 : fromOtherHosts([&](const ConnectionIdentity& client) {
                return mHosts.siteOf(client.remoteHost()) == place.site;
            });
        if (KeptForFew(room, mRemoteConnectionLimit / 8, fromSite, share))
            return "QND_MAX_REMOTE_CLIENTS (the last of other hosts' connections are kept for sites with "
                   "few, see QND_SITE_PREFIX_V6)";
        // Another host is one user however many connections it makes.
        const std::size_t fromThere =
            place.host == 0 ? 0 : fromOtherHosts([&](const ConnectionIdentity& client) {
                return client.remoteHost() == place.host;
            });
        if (fromThere >= mOptions.maxClientsPerUser)
            return "QND_MAX_CLIENTS_PER_USER";
        // Within it, the last of its connections are one per fresh address: an address that holds
        // any waits, so that its machines together (however many addresses they use, up to that
        // many) cannot take a neighbour's place. A few each would let eight addresses take them all.
        const std::size_t fromAddress =
            place.address == 0 ? 0 : fromOtherHosts([&](const ConnectionIdentity& client) {
                return client.remoteAddress() == place.address;
            });
        if (KeptForFew(mOptions.maxClientsPerUser - fromThere, share, fromAddress, 1))
            return "QND_MAX_CLIENTS_PER_USER (the last of a host's connections are kept for its addresses "
                   "holding none)";
        return nullptr;
    }
    // A few users at their own limit cannot fill every place.
    const bool inReserve = total + reserve >= mConnectionLimit;
    std::size_t mine = ofUser(peer->uid);
    if (mine >= mOptions.maxClientsPerUser || (inReserve && mine >= std::max<std::size_t>(1, share))) {
        settleOwnConnections(peer->uid);
        mine = ofUser(peer->uid);
    }
    if (mine >= mOptions.maxClientsPerUser)
        return "QND_MAX_CLIENTS_PER_USER";
    if (KeptForFew(mConnectionLimit - total, reserve, mine, share))
        return "QND_MAX_CLIENTS (the last connections are kept for users with few)";
    return nullptr;
}

void Admission::settleOwnConnections(uid_t uid)
{
    mEachConnected([&](ConnectionIdentity& client) {
        if (client.isOwnProcess() || client.isAcknowledged() || client.ownershipAsked() ||
            client.peerUid() != static_cast<long>(uid))
            return;
        client.setOwnershipAsked();
        if (isOwnConnection(client.peer()))
            client.setOwnProcess();
    });
}

void Admission::refuse(Networking::PlatformSocket descriptor, const char* limit, long uid)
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
    ++mRefused;
    // One line a second at most, however fast connections come.
    const double now = mOptions.clock->seconds();
    if (mLastRefusalLog >= 0 && now - mLastRefusalLog < 1.0)
        return;
    mLastRefusalLog = now;
    QNLogError(
        "[DeviceServer] - connection refused (uid %ld): %zu clients connected, %s reached (%lu refused so "
        "far)\n",
        uid, mCount(), limit, mRefused);
}
