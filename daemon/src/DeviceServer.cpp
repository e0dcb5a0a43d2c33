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

#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace {

// How long the hub waits after the last large post or lost client before it gives the
// allocator's free memory back.
constexpr std::chrono::seconds kMemoryTrimDelay{1};

// The options as given, on the machine's clock when none was given.
HubOptions WithClock(HubOptions options)
{
    if (!options.clock)
        options.clock = &QuenraDevice::SteadyClock::Real();
    return options;
}

} // namespace

DeviceServer::DeviceServer(boost::asio::io_context& context, HubOptions options)
    : Networking::Socket(context), mOptions(WithClock(std::move(options))), mPeerIdentity(mOptions.procRoot),
      mRemoteHosts(mOptions.hostPrefixV6, mOptions.sitePrefixV6), mShares(mOptions),
      mQueues(mOptions, [this](RelayAudience::Owner owner) { return sharePartsOf(owner); }),
      mRelayPolicy(mOptions.hubQueueLimit, mOptions.clientQueueLimit),
      mAdmission(
          mOptions, mPeerIdentity, mRemoteHosts, mMutex, [this] { return clientCount(); },
          [this](const std::function<void(ConnectionIdentity&)>& each) {
              std::lock_guard<std::recursive_mutex> guard(mMutex);
              for (DeviceClient* client : mClients)
                  if (client->isConnected())
                      each(client->identity());
          }),
      mClientParts{*this,        mOptions,      mShares,
                   mQueues,      mInputLogs,    mPeerIdentity,
                   mRemoteHosts, mHoldingPosts, mServiceManagerPointer}
{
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
    // Until the service manager's own connection (made by start) has acknowledged, a command
    // relayed to the clients would reach no one who can answer it.
    const bool holding = mOptions.daemonWaitSeconds > 0 && !mHoldingPosts;
    if (holding)
        mHoldingPosts = true;
    mServiceManager->start();
    // The wait counts from the end of start, which may take long on a loaded machine: the
    // connection it made is accepted and acknowledged only once the loop runs, and a wait
    // already over then would relay the commands that came meanwhile to no one.
    if (holding) {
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
    ConnectionIdentity identity;
    if (!mAdmission.admit(descriptor, identity))
        return nullptr;
    auto* client = new DeviceClient(context(), descriptor, &mClientParts);
    client->boundSendBuffer(kSendBufferBytes);
    client->identity() = identity;
    // Its raised send buffers count in its user's (or host address's) account.
    client->setSendBudget(mQueues.sendBudgetOf(RelayAudience::ShareOwnerOf(identity), kSendBufferBytes));
    return client;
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

void DeviceServer::clientAcknowledged(DeviceClient& acknowledged)
{
    DeviceClient* client = &acknowledged;
    if (client->identity().clientType() == ConnectionIdentity::kPluginClientType) {
        QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
        QNLogDebug("[DeviceServer::clientAcknowledged] - a plug-in registered: %s\n",
                   client->identity().name().c_str());
        if (ServiceManagerBase* manager = serviceManager())
            manager->pluginSocketConnected(client, client->identity());
        if (mOptions.trustStandInPlugins && client->identity().verifiedProcessId() != 0 &&
            !client->identity().isRemote())
            client->identity().setSpeaksForInstrument();
        if (client->identity().speaksForInstrument()) {
            std::lock_guard<std::recursive_mutex> guard(mMutex);
            mInstrumentUsers.know(client->identity().name());
        }
    }
    if (client->identity().isDaemon())
        daemonConnected();
}

void DeviceServer::clientClosed(DeviceClient& closed)
{
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    DeviceClient* client = &closed;
    ServiceManagerBase* manager = serviceManager();
    QND_ASSERT(manager, "mServiceManager && \"No service manager when one was expected\"");

    // Only the daemon's own connection leaves without releasing instruments; which one that
    // is, the kernel says (its verified process), not the name the connection gave.
    const bool isNonUnproxyingProcess = client->identity().isDaemon();
    QNLogDebug("[DeviceServer::clientClosed] <%p>, isNonUnproxyingProcess: %d\n", static_cast<void*>(client),
               isNonUnproxyingProcess ? 1 : 0);
    // A process that reconnected is still there on its new connection: its commands still count.
    if (!isNonUnproxyingProcess &&
        !processIdentifierInUse(client->identity().processIdentifier(), &client->identity()))
        manager->clientSocketDisconnected(client->identity().processIdentifier());
    if (client->identity().clientType() == ConnectionIdentity::kPluginClientType)
        manager->pluginSocketDisconnected(client->identity().name(), client);

    std::lock_guard<std::recursive_mutex> guard(mMutex);
    auto it = std::find(mClients.begin(), mClients.end(), client);
    if (it != mClients.end()) {
        QNLogDebug("[DeviceServer::clientClosed] erasing client: <%p>\n", static_cast<void*>(client));
        mClients.erase(it);
        mRelayPolicy.forget(client);
        trimMemoryWhenIdle();
        mAdmission.left(client->identity());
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

bool DeviceServer::processIdentifierInUse(const std::string& identifier, const ConnectionIdentity* except,
                                          int sameProcess) const
{
    if (identifier.empty())
        return false;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return std::any_of(mClients.begin(), mClients.end(), [&](const DeviceClient* client) {
        return &client->identity() != except && client->isConnected() &&
               client->identity().processIdentifier() == identifier &&
               (sameProcess == 0 || client->identity().verifiedProcessId() != sameProcess);
    });
}

// An identifier is one process's: another live connection's, or (so that a later process with a
// departed asker's pid cannot take the answers still on their way) one first announced by a
// process that has since ended, is refused.
const char* DeviceServer::clientAnnounces(const ConnectionIdentity& client, const std::string& identifier,
                                          int verified)
{
    if (processIdentifierInUse(identifier, &client, verified))
        return "connection";
    if (verified == 0 || identifier.empty())
        return nullptr;
    const unsigned long long started = mPeerIdentity.processStartTime(verified);
    // What one user announces counts against that user's memory alone.
    const std::int64_t user = client.peer() ? static_cast<std::int64_t>(client.peer()->uid) : -1;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mProcessIdentifiers.claim(identifier, user, verified, started) ? nullptr : "process";
}

std::optional<RelayAudience::Owner>
DeviceServer::ownerOfProcessIdentifier(const std::string& identifier) const
{
    if (identifier.empty())
        return std::nullopt;
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (const DeviceClient* client : mClients)
        if (client->isConnected() && client->identity().processIdentifier() == identifier)
            return RelayAudience::UserOf(client->identity());
    return std::nullopt;
}

std::size_t DeviceServer::sharePartsOf(RelayAudience::Owner owner) const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mRemoteHosts.partsOf(owner);
}

std::size_t DeviceServer::clientCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mClients.size();
}
