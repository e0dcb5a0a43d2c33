#include "DeviceServer.h"

#include "DaemonAssert.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Utilities.h"
#include "qnd/protocol/Acknowledgement.h"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace {

// Descriptors the daemon keeps for itself beyond its clients' (logs, locks, plug-in
// processes, peer lookups): no client can make it run out of them.
constexpr std::size_t kOwnDescriptors = 64;

// How long the hub waits after the last large post or lost client before it gives the
// allocator's free memory back.
constexpr std::chrono::seconds kMemoryTrimDelay{1};

std::size_t DescriptorBound()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    return descriptors > 2 * kOwnDescriptors ? descriptors - kOwnDescriptors : descriptors / 2;
}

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

DeviceServer::DeviceServer(boost::asio::io_context& context, HubOptions options)
    : Networking::Socket(context), mOptions(std::move(options)), mPeerIdentity(mOptions.procRoot),
      mShares(mOptions)
{
    if (!mOptions.clock)
        mOptions.clock = HubOptions::FromSettings().clock;
    mConnectionLimit = std::min(mOptions.maxClients, DescriptorBound());
    mRemoteConnectionLimit = std::min(mOptions.maxRemoteClients, mConnectionLimit - mConnectionLimit / 8);
    mShares.setPartsOf([this](RelayAudience::Owner owner) { return sharePartsOf(owner); });
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
}

DeviceServer::DeviceServer(QuenraDevice::RunLoop& loop, HubOptions options)
    : DeviceServer(loop.context(), std::move(options))
{
    mLoop = &loop;
}

DeviceServer::~DeviceServer()
{
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    std::vector<DeviceClient*> clients;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        clients.swap(mClients);
    }
    for (DeviceClient* client : clients) {
        client->detachServer();
        client->disconnect();
        client->release();
    }
    mServiceManagerPointer.store(nullptr);
}

void DeviceServer::setServiceManager(std::unique_ptr<ServiceManagerBase> manager)
{
    mServiceManagerPointer.store(manager.get());
    mServiceManager = std::move(manager);
    if (mServiceManager)
        mServiceManager->setClientLookup(
            [this](const std::string& identifier) { return ownerOfProcessIdentifier(identifier); });
}

void DeviceServer::run()
{
    if (!mServiceManager)
        setServiceManager(std::make_unique<ServiceManagerBase>());
    if (mOptions.daemonWaitSeconds > 0 && !mHoldingPosts) {
        // Until the service manager's own connection (made by start) has acknowledged, a
        // command relayed to the clients would reach no one who can answer it.
        mHoldingPosts = true;
        mDaemonWait = std::make_unique<boost::asio::steady_timer>(context());
        mDaemonWait->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(mOptions.daemonWaitSeconds)));
        mDaemonWait->async_wait([this](const boost::system::error_code& error) {
            if (error || !mHoldingPosts)
                return;
            QNLogError("[DeviceServer] - the daemon's own connection did not come within %.1f s; posts "
                       "are relayed without it\n",
                       mOptions.daemonWaitSeconds);
            mHoldingPosts = false;
            releaseHeldPosts();
        });
    }
    mServiceManager->start();
    if (mLoop) {
        mLoop->run();
    } else {
        context().restart();
        context().run();
    }
    mServiceManager->stop();
}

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
    // A failure leaves the system's buffer: the connection is served all the same.
    (void)::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &kSendBufferBytes, sizeof kSendBufferBytes);
    auto* client = new DeviceClient(descriptor, this);
    client->setPeer(peer);
    if (!peer) {
        const RemotePlace place = remotePlaceOf(descriptor, true);
        client->setRemoteHost(place.host, place.address);
    }
    return client;
}

std::string DeviceServer::RemoteHostKey(const sockaddr_storage& address, unsigned prefixV6)
{
    // The address alone, without the port: every connection from one host has the same.
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return "4" + std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    if (address.ss_family != AF_INET6)
        return std::string();
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v6.sin6_addr);
    // An IPv4 peer reaching a listener on every address comes mapped into IPv6: it is the
    // same host as when it comes over IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return "4" + std::string(reinterpret_cast<const char*>(bytes + 12), 4);
    // A host picks its addresses from its whole network at will (privacy addresses): it is
    // one host by the network's prefix, not by each address it makes up.
    std::string key = "6";
    const unsigned prefix = std::min(prefixV6, 128u);
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned kept = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * i : 0;
        key.push_back(static_cast<char>(bytes[i] & static_cast<unsigned char>(0xFF00u >> kept)));
    }
    return key;
}

template <class Count> std::size_t DeviceServer::remoteClientsWhere(Count count) const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return static_cast<std::size_t>(
        std::count_if(mClients.begin(), mClients.end(), [&](const DeviceClient* client) {
            return client->isConnected() && !client->peer() && count(*client);
        }));
}

DeviceServer::RemotePlace DeviceServer::remotePlaceOf(Networking::PlatformSocket descriptor, bool issue)
{
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    if (::getpeername(descriptor, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return {};
    const std::string hostKey = RemoteHostKey(storage, mOptions.hostPrefixV6);
    if (hostKey.empty())
        return {};
    const std::string addressKey = RemoteHostKey(storage, 128);
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    RemotePlace place;
    auto host = mRemoteHosts.find(hostKey);
    if (host != mRemoteHosts.end())
        place.host = host->second;
    auto address = mRemoteAddresses.find(addressKey);
    if (address != mRemoteAddresses.end())
        place.address = address->second;
    if (!issue)
        return place;
    if (place.host == 0)
        place.host = mRemoteHosts.emplace(hostKey, mNextRemoteHost++).first->second;
    if (place.address == 0) {
        place.address = mRemoteAddresses.emplace(addressKey, mNextRemoteHost++).first->second;
        mAddressHosts[place.address] = place.host;
        ++mHostAddresses[place.host];
    }
    return place;
}

void DeviceServer::forgetRemotePlace(RemotePlace place)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const auto erase = [](std::unordered_map<std::string, RelayAudience::Owner>& owners,
                          RelayAudience::Owner owner) {
        for (auto it = owners.begin(); it != owners.end(); ++it)
            if (it->second == owner) {
                owners.erase(it);
                return;
            }
    };
    if (place.address != 0 && remoteClientsWhere([&](const DeviceClient& client) {
                                  return client.remoteAddress() == place.address;
                              }) == 0) {
        erase(mRemoteAddresses, place.address);
        mAddressHosts.erase(place.address);
        auto addresses = mHostAddresses.find(place.host);
        if (addresses != mHostAddresses.end() && --addresses->second == 0)
            mHostAddresses.erase(addresses);
    }
    if (place.host != 0 && remoteClientsWhere([&](const DeviceClient& client) {
                               return client.remoteHost() == place.host;
                           }) == 0)
        erase(mRemoteHosts, place.host);
}

std::size_t DeviceServer::sharePartsOf(RelayAudience::Owner owner) const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    auto host = mAddressHosts.find(owner);
    if (host == mAddressHosts.end())
        return 1;
    auto addresses = mHostAddresses.find(host->second);
    return addresses == mHostAddresses.end() ? 1 : std::max<std::size_t>(1, addresses->second);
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
            return client->isConnected() && !client->isOwnProcess() &&
                   client->peerUid() == static_cast<long>(uid);
        }));
}

const char* DeviceServer::admissionRefusal(const std::optional<PeerSocket>& peer, RemotePlace place)
{
    const std::size_t total = clientCount();
    if (total >= mConnectionLimit)
        return "QND_MAX_CLIENTS";
    if (!peer) {
        // Every other host together leaves the local users their place, however many hosts come.
        if (remoteClientsWhere([](const DeviceClient&) { return true; }) >= mRemoteConnectionLimit)
            return "QND_MAX_REMOTE_CLIENTS";
        // Another host is one user however many connections it makes.
        const std::size_t fromThere =
            place.host == 0 ? 0 : remoteClientsWhere([&](const DeviceClient& client) {
                return client.remoteHost() == place.host;
            });
        if (fromThere >= mOptions.maxClientsPerUser)
            return "QND_MAX_CLIENTS_PER_USER";
        // Within it, the last of its connections are kept for its addresses holding few, so that
        // one address (one of the machines of a network) cannot take its neighbours' place.
        const std::size_t fromAddress =
            place.address == 0 ? 0 : remoteClientsWhere([&](const DeviceClient& client) {
                return client.remoteAddress() == place.address;
            });
        if (fromThere + mOptions.maxClientsPerUser / 8 >= mOptions.maxClientsPerUser &&
            fromAddress >= std::max<std::size_t>(1, mOptions.maxClientsPerUser / 8))
            return "QND_MAX_CLIENTS_PER_USER (the last of a host's connections are kept for its addresses "
                   "with few)";
        return nullptr;
    }
    // The last slots below the limit are kept for users that hold few connections, so that
    // a few users at their own limit cannot fill every one.
    const std::size_t reserve = mConnectionLimit / 8;
    const std::size_t share = std::max<std::size_t>(1, mOptions.maxClientsPerUser / 8);
    const bool inReserve = total + reserve >= mConnectionLimit;
    std::size_t mine = clientsOfUser(peer->uid);
    if (mine >= mOptions.maxClientsPerUser || (inReserve && mine >= share)) {
        settleOwnConnections(peer->uid);
        mine = clientsOfUser(peer->uid);
    }
    if (mine >= mOptions.maxClientsPerUser)
        return "QND_MAX_CLIENTS_PER_USER";
    if (inReserve && mine >= share)
        return "QND_MAX_CLIENTS (the last connections are kept for users with few)";
    return nullptr;
}

void DeviceServer::settleOwnConnections(uid_t uid)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (DeviceClient* client : mClients) {
        if (!client->isConnected() || client->isOwnProcess() || client->isAcknowledged() ||
            client->ownershipAsked() || client->peerUid() != static_cast<long>(uid))
            continue;
        client->setOwnershipAsked();
        if (isOwnConnection(client->peer()))
            client->setOwnProcess();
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
    const double now = QuenraDevice::GetSeconds();
    if (mLastRefusalLog >= 0 && now - mLastRefusalLog < 1.0)
        return;
    mLastRefusalLog = now;
    QNLogError(
        "[DeviceServer] - connection refused (uid %ld): %zu clients connected, %s reached (%lu refused so "
        "far)\n",
        uid, clientCount(), limit, mRefusedConnections);
}

QuenraDevice::LogLimiter& DeviceServer::inputLogOf(long uid)
{
    // Users seen lately are few; a churn of other hosts' connections starts the list again.
    if (mInputLogs.size() > 256 && mInputLogs.count(uid) == 0)
        mInputLogs.clear();
    auto it = mInputLogs.find(uid);
    if (it == mInputLogs.end())
        it = mInputLogs
                 .emplace(uid, QuenraDevice::LogLimiter("[DeviceClient] input of uid " + std::to_string(uid)))
                 .first;
    return it->second;
}

void DeviceServer::dropForQueue(DeviceClient* client)
{
    const int pid = client->verifiedProcessId() != 0 ? client->verifiedProcessId() : client->processId();
    QNLogError(
        "[DeviceServer] - dropping client <%p> (pid %d, %s): %zu bytes wait for it, above the limit of "
        "%zu (QND_CLIENT_QUEUE_LIMIT)\n",
        static_cast<void*>(client), pid, client->name().c_str(), client->pendingOutput(),
        mOptions.clientQueueLimit);
    // As a lost connection: the usual disconnect follows on a later turn.
    client->disconnect();
    client->releaseInput();
}

std::size_t DeviceServer::userQueueShare() const
{
    return mOptions.userQueueLimit / std::max<std::size_t>(1, mOptions.maxClientsPerUser);
}

std::size_t DeviceServer::userQueueLimitOf(RelayAudience::Owner owner) const
{
    return mOptions.userQueueLimit / sharePartsOf(owner);
}

std::size_t DeviceServer::queuedForUser(RelayAudience::Owner owner, double now) const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    auto input = mUserInput.find(owner);
    std::size_t queued = input == mUserInput.end() ? 0 : input->second;
    // What waits for a connection that keeps reading is the pace of whoever posts it, not
    // this user's doing: only connections that stopped reading count.
    for (DeviceClient* client : mClients)
        if (client->isConnected() && !client->isExemptFromShares() &&
            RelayAudience::ShareOwnerOf(*client) == owner && client->stalled(now))
            queued += client->pendingOutput();
    return queued;
}

double DeviceServer::SteadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void DeviceServer::countUserInput(RelayAudience::Owner was, std::size_t wasBytes, RelayAudience::Owner owner,
                                  std::size_t bytes)
{
    if (wasBytes != 0) {
        auto it = mUserInput.find(was);
        if (it != mUserInput.end()) {
            it->second -= std::min(it->second, wasBytes);
            if (it->second == 0)
                mUserInput.erase(it);
        }
    }
    if (bytes != 0)
        mUserInput[owner] += bytes;
}

void DeviceServer::dropForUserQueue(DeviceClient* client, std::size_t queued, std::size_t limit)
{
    QNLogError("[DeviceServer] - dropping client <%p> (pid %d, %s, uid %ld): %zu bytes wait for its user's "
               "connections, above the limit of %zu (QND_USER_QUEUE_LIMIT)\n",
               static_cast<void*>(client), client->verifiedProcessId(), client->name().c_str(),
               client->peerUid(), queued, limit);
    client->disconnect();
    client->releaseInput();
}

bool DeviceServer::admitsInput(DeviceClient* client)
{
    if (mOptions.userQueueLimit == 0 || client->isExemptFromShares())
        return true;
    // What all of the user's connections have read and not handed on is known at every
    // moment, so a user passes its limit by one read at most; what waits to be sent to them
    // is added (a walk over the connections) only once that input is worth it.
    const RelayAudience::Owner owner = RelayAudience::ShareOwnerOf(*client);
    auto input = mUserInput.find(owner);
    if (input == mUserInput.end() || input->second <= userQueueShare())
        return true;
    const std::size_t queued = queuedForUser(owner, SteadySeconds());
    const std::size_t limit = userQueueLimitOf(owner);
    if (queued <= limit)
        return true;
    dropForUserQueue(client, queued, limit);
    return false;
}

void DeviceServer::socketAccepted(Networking::Socket*, Networking::Socket* accepted)
{
    auto* client = dynamic_cast<DeviceClient*>(accepted);
    if (!client)
        return;
    QNLogDebug("[DeviceServer::socketAccepted] <%p>\n", static_cast<void*>(client));
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    client->retain();
    mClients.push_back(client);
}

void DeviceServer::daemonConnected()
{
    if (!mHoldingPosts)
        return;
    QNLogDebug("[DeviceServer::daemonConnected] - posts of other clients are relayed from now on\n");
    mHoldingPosts = false;
    if (mDaemonWait)
        mDaemonWait->cancel();
    // Not from inside the daemon's own packet handling: on the next turn, in acceptance order.
    retain();
    boost::asio::post(context(), [this] {
        releaseHeldPosts();
        release();
    });
}

void DeviceServer::releaseHeldPosts()
{
    std::vector<DeviceClient*> clients;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        clients = mClients;
        for (DeviceClient* client : clients)
            client->retain();
    }
    for (DeviceClient* client : clients) {
        client->releaseHeldPosts();
        client->release();
    }
}

void DeviceServer::didReceiveClientRegisteredAsServer(DeviceClient* client)
{
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    QNLogDebug("[DeviceServer::didReceiveClientRegisteredAsServer] - %s\n", client->name().c_str());
    if (ServiceManagerBase* manager = serviceManager())
        manager->pluginSocketConnected(client);
    if (mOptions.trustStandInPlugins && client->verifiedProcessId() != 0 && !client->isRemote())
        client->setSpeaksForInstrument();
    if (client->speaksForInstrument()) {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mInstrumentUsers.know(client->name());
    }
}

void DeviceServer::didReceiveClientDisconnect(Networking::Socket* socket)
{
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    auto* client = dynamic_cast<DeviceClient*>(socket);
    if (!client)
        return;
    ServiceManagerBase* manager = serviceManager();
    QND_ASSERT(manager, "mServiceManager && \"No service manager when one was expected\"");

    // Only the daemon's own connection leaves without releasing instruments; which one that
    // is, the kernel says (its verified process), not the name the connection gave.
    const bool isNonUnproxyingProcess =
        client->verifiedProcessId() != 0 &&
        client->verifiedProcessId() == static_cast<int>(mOptions.daemonProcessId);
    QNLogDebug("[DeviceServer::didReceiveClientDisconnect] <%p>, isNonUnproxyingProcess: %d\n",
               static_cast<void*>(client), isNonUnproxyingProcess ? 1 : 0);
    // A process that reconnected is still there on its new connection: its commands still count.
    if (!isNonUnproxyingProcess && !processIdentifierInUse(client->processIdentifier(), client))
        manager->clientSocketDisconnected(client->processIdentifier());
    if (client->clientType() == DeviceClient::kPluginClientType)
        manager->pluginSocketDisconnected(client->name(), client);

    std::lock_guard<std::recursive_mutex> guard(mMutex);
    auto it = std::find(mClients.begin(), mClients.end(), client);
    if (it != mClients.end()) {
        QNLogDebug("[DeviceServer::didReceiveClientDisconnect] erasing client: <%p>\n",
                   static_cast<void*>(client));
        mClients.erase(it);
        trimMemoryWhenIdle();
        // The last connection from another host's address, or from that host, takes its entry
        // with it.
        if (client->remoteHost() != 0)
            forgetRemotePlace({client->remoteHost(), client->remoteAddress()});
        client->release();
    }
}

void DeviceServer::handleReceivedProtocolFromClient(DeviceClient* client, const Protocol* packet)
{
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    // The receivers learn the sender's process from the hub, never from the sender's header.
    const auto processId = static_cast<unsigned>(client->verifiedProcessId());
    // A launched plug-in takes its instrument's commands from the daemon alone, which decides
    // which plug-in process runs each one: never one that is stopping, never two.
    const bool passesTheDaemon =
        packet->GetNotification() == Protocol::kProtocolNotificationCommand &&
        !(processId != 0 && processId == static_cast<unsigned>(mOptions.daemonProcessId));
    // Asked before the client list is locked: the manager takes locks of its own.
    ServiceManagerBase* manager = serviceManager();
    const std::vector<int> unbound =
        passesTheDaemon && manager ? manager->unboundPluginProcesses() : std::vector<int>();
    // Each header form is made once; every receiver sends the one received payload.
    Protocol::Relay relay(*packet, processId);
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mLargestRelayed = std::max<std::size_t>(mLargestRelayed, packet->GetDataLength());
    // Another user's response or data goes only to those it belongs to.
    const RelayAudience audience = RelayAudience::Of(*client, *packet, mClients, mInstrumentUsers);
    // What waits for each user's connections that stopped reading, counted once such a
    // receiver holds more than its part. A receiver that keeps reading is never dropped for its
    // user's share, however large the posts others send it: it is bound by its own queue limit.
    std::vector<std::pair<RelayAudience::Owner, std::size_t>> userQueues;
    const std::size_t share = userQueueShare();
    const double now = SteadySeconds();
    for (DeviceClient* receiver : mClients) {
        if (!receiver->isConnected() || !audience.includes(*receiver))
            continue;
        if (passesTheDaemon && receiver != client && takesCommandsThroughDaemon(receiver, unbound))
            continue;
        // A client that stopped reading costs at most its limit (and one packet); nobody
        // else waits for it.
        if (receiver->pendingOutput() > mOptions.clientQueueLimit) {
            dropForQueue(receiver);
            continue;
        }
        std::size_t* userQueued = nullptr;
        if (mOptions.userQueueLimit != 0 && receiver->pendingOutput() > share &&
            !receiver->isExemptFromShares() && receiver->stalled(now)) {
            const RelayAudience::Owner owner = RelayAudience::ShareOwnerOf(*receiver);
            auto it = std::find_if(userQueues.begin(), userQueues.end(),
                                   [owner](const auto& entry) { return entry.first == owner; });
            if (it == userQueues.end())
                it = userQueues.insert(userQueues.end(), {owner, queuedForUser(owner, now)});
            userQueued = &it->second;
            // Many idle connections of one user cost at most that user's limit.
            const std::size_t limit = userQueueLimitOf(owner);
            if (*userQueued + packet->GetDataLength() > limit) {
                const std::size_t freed = receiver->pendingOutput() + receiver->bufferedInput();
                dropForUserQueue(receiver, *userQueued, limit);
                *userQueued -= std::min(*userQueued, freed);
                continue;
            }
        }
        const std::size_t before = receiver->pendingOutput();
        // Progress is judged against what was pending before this post (a reader that took any
        // of it since the last one has kept reading).
        receiver->stalled(now);
        relay.writeTo(receiver, static_cast<unsigned>(receiver->protocolVersion()));
        receiver->noteQueued();
        if (userQueued)
            *userQueued += receiver->pendingOutput() - std::min(before, receiver->pendingOutput());
    }
}

bool DeviceServer::takesCommandsThroughDaemon(DeviceClient* receiver, const std::vector<int>& unbound) const
{
    using Route = DeviceClient::CommandRoute;
    if (receiver->commandRoute() != Route::Unknown)
        return receiver->commandRoute() == Route::ThroughDaemon;
    // Asked once per connection, before its first command: a plug-in's connection is judged
    // before it acknowledged, so nothing reaches the plug-in past the daemon's queue.
    Route route = Route::Relayed;
    if (receiver->peer())
        for (int pid : unbound)
            if (mPeerIdentity.processHoldsSocket(pid, receiver->peer()->inode))
                route = Route::ThroughDaemon;
    receiver->setCommandRoute(route);
    return route == Route::ThroughDaemon;
}

void DeviceServer::trimMemoryWhenIdle()
{
    if (!mMemoryTrim)
        mMemoryTrim = std::make_unique<boost::asio::steady_timer>(context());
    // Each event puts the trim off again: it runs once the load is over, not during it.
    mMemoryTrim->expires_after(kMemoryTrimDelay);
    mMemoryTrim->async_wait([](const boost::system::error_code& error) {
        if (!error)
            ::malloc_trim(0);
    });
}

void DeviceServer::flushClients(DeviceClient* sender)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const bool senderLast = mLargestRelayed >= kLargeRelay;
    if (senderLast)
        trimMemoryWhenIdle();
    mLargestRelayed = 0;
    // The sender's own copy first (a client counts its post delivered when it comes back,
    // and its flush waits for that), but a large post's last: see kLargeRelay.
    if (sender != nullptr && !senderLast)
        sender->flush();
    for (DeviceClient* client : mClients) {
        if (client != sender)
            client->flush();
    }
    if (sender != nullptr && senderLast)
        sender->flush();
}

void DeviceServer::legacyHandlerProcessDidDie(LegacyQNDHandler*)
{
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    // The watcher starts before the service manager exists; a report that early has nothing to tell.
    if (ServiceManagerBase* manager = serviceManager())
        manager->updateHandlersNeedingUnproxy();
}

bool DeviceServer::processIdentifierInUse(const std::string& identifier, const DeviceClient* except,
                                          int sameProcess) const
{
    if (identifier.empty())
        return false;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return std::any_of(mClients.begin(), mClients.end(), [&](const DeviceClient* client) {
        return client != except && client->isConnected() && client->processIdentifier() == identifier &&
               (sameProcess == 0 || client->verifiedProcessId() != sameProcess);
    });
}

std::optional<RelayAudience::Owner>
DeviceServer::ownerOfProcessIdentifier(const std::string& identifier) const
{
    if (identifier.empty())
        return std::nullopt;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (const DeviceClient* client : mClients)
        if (client->isConnected() && client->processIdentifier() == identifier)
            return RelayAudience::UserOf(*client);
    return std::nullopt;
}

int DeviceServer::issueRemoteIdentity()
{
    // Never one twice: once all are spent (a billion connections), a new peer stays unverified.
    if (mNextRemoteIdentity == 0x7FFFFFFF)
        return 0;
    return mNextRemoteIdentity++;
}

std::string DeviceServer::RemoteProcessIdentifier(int identity, const std::string& announced)
{
    const std::size_t dash = announced.find('-');
    std::string rest = dash == std::string::npos ? announced : announced.substr(dash + 1);
    std::string identifier = std::to_string(identity) + "-" + rest;
    // The record's field holds 1,023 bytes of text.
    if (identifier.size() > 1023)
        identifier.resize(1023);
    return identifier;
}

std::size_t DeviceServer::clientCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mClients.size();
}
