// DeviceServer's lifetime and its connections: the run loop and the service manager, the
// client list (accepted, registered as a plug-in, gone), the posts held for the daemon's own
// connection, the lookups of a connection by the process identifier it announced, the place
// of each peer on another host (and the shares it splits), and the memory given back after
// a load. The other parts of the hub call in here, never the other way.

#include "DeviceServer.h"

#include "DaemonAssert.h"

#include "QuenraDevice/QNLog.h"

#include <boost/asio/post.hpp>

#include <malloc.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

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

} // namespace

DeviceServer::DeviceServer(boost::asio::io_context& context, HubOptions options)
    : Networking::Socket(context), mOptions(std::move(options)), mPeerIdentity(mOptions.procRoot),
      mShares(mOptions)
{
    if (!mOptions.clock)
        mOptions.clock = &QuenraDevice::SteadyClock::Real();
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
        mMissed.erase(client);
        trimMemoryWhenIdle();
        // The last connection from another host's address, or from that host, takes its entry
        // with it.
        if (client->remoteHost() != 0)
            forgetRemotePlace({client->remoteHost(), client->remoteAddress(), std::string()});
        client->release();
    }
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

bool DeviceServer::claimProcessIdentifier(const std::string& identifier, int pid)
{
    if (identifier.empty())
        return true;
    const unsigned long long started = mPeerIdentity.processStartTime(pid);
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mProcessIdentifiers.claim(identifier, pid, started);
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
    // A site holds its networks: never a smaller prefix than a host's.
    place.site = RemoteHostKey(storage, std::min(mOptions.sitePrefixV6, mOptions.hostPrefixV6));
    auto host = mRemoteHosts.find(hostKey);
    if (host != mRemoteHosts.end())
        place.host = host->second;
    auto address = mRemoteAddresses.find(addressKey);
    if (address != mRemoteAddresses.end())
        place.address = address->second;
    if (!issue)
        return place;
    if (place.host == 0) {
        place.host = mRemoteHosts.emplace(hostKey, mNextRemoteHost++).first->second;
        mHostSites[place.host] = place.site;
    }
    if (place.address == 0) {
        place.address = mRemoteAddresses.emplace(addressKey, mNextRemoteHost++).first->second;
        mAddressHosts[place.address] = place.host;
        ++mHostAddresses[place.host];
    }
    return place;
}

const std::string& DeviceServer::siteOfHost(RelayAudience::Owner host) const
{
    static const std::string kNone;
    auto site = mHostSites.find(host);
    return site == mHostSites.end() ? kNone : site->second;
}

void DeviceServer::forgetRemotePlace(const RemotePlace& place)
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
                           }) == 0) {
        erase(mRemoteHosts, place.host);
        mHostSites.erase(place.host);
    }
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
