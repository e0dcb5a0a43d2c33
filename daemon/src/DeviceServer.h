#pragma once

// The hub: listens, keeps the connected clients, relays every post to every client in
// that client's own header form, and tells the service manager who came and went.

#include "Admission.h"
#include "ClientOwner.h"
#include "DeviceClient.h"
#include "HubOptions.h"
#include "InputLogs.h"
#include "LegacyQNDHandler.h"
#include "PeerIdentity.h"
#include "ProcessIdentifiers.h"
#include "RelayAudience.h"
#include "RelayPolicy.h"
#include "RemoteHosts.h"
#include "ServiceManagerBase.h"
#include "UserQueues.h"
#include "UserShares.h"

#include "QuenraDevice/Networking/Socket.h"

#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

class DeviceServer : public Networking::Socket, public ILegacyQNDHandler, public ClientOwner
{
public:
    // On the process's main run loop.
    DeviceServer(QuenraDevice::RunLoop& loop, HubOptions options);
    // On a bare io_context (tests and tools that drive the loop themselves).
    DeviceServer(boost::asio::io_context& context, HubOptions options);
    ~DeviceServer() override;

    // Creates and starts the service manager (unless one was set), runs the loop until it is
    // stopped, then stops the manager.
    void run();
    // Sets the service manager ahead of run() (tests drive the loop themselves).
    void setServiceManager(std::unique_ptr<ServiceManagerBase> manager);
    ServiceManagerBase* serviceManager() const { return mServiceManagerPointer.load(); }

    Networking::Socket* socketCreateNewClientSocket(Networking::Socket* listening,
                                                    Networking::PlatformSocket descriptor) override;
    void socketAccepted(Networking::Socket* listening, Networking::Socket* accepted) override;

    // What a connection tells its hub (see ClientOwner).
    bool clientRead(DeviceClient& client) override;
    const char* clientAnnounces(const ConnectionIdentity& client, const std::string& identifier,
                                int verified) override;
    bool processConnected(const std::string& identifier) const override
    {
        return processIdentifierInUse(identifier, nullptr);
    }
    void clientAcknowledged(DeviceClient& client) override;
    void clientPosted(DeviceClient& client, const Protocol& packet) override;
    void clientHandledInput(DeviceClient& client) override { flushClients(&client); }
    void clientClosed(DeviceClient& client) override;

    void legacyHandlerProcessDidDie(LegacyQNDHandler* handler) override;

    const HubOptions& options() const { return mOptions; }
    // The owner of the live connection that goes by `identifier`; none when there is none.
    std::optional<RelayAudience::Owner> ownerOfProcessIdentifier(const std::string& identifier) const;
    std::size_t clientCount() const;

    // A hub connection's send buffer in the kernel while its peer reads slowly: what the kernel
    // holds for such a peer is bounded by it, not by the system's largest (megabytes a
    // connection), so that one user's many connections cannot take the kernel's memory for
    // sockets from everyone's. A peer that keeps reading gets a larger one (see
    // Socket::boundSendBuffer).
    static constexpr int kSendBufferBytes = 256 * 1024;

private:
    // Sends what every client has queued, one send per client, without waiting for the end
    // of the loop's turn. `sender` (of what was relayed) goes first, unless a large post was
    // relayed: then every other receiver goes first (see RelayPolicy::kLargeRelay).
    void flushClients(DeviceClient* sender = nullptr);
    // True when another live connection already announced `identifier`. With `sameProcess`
    // (a verified process id), connections of that same process do not count: a process that
    // reconnects may announce its identifier again before the hub has seen its old connection go.
    bool processIdentifierInUse(const std::string& identifier, const ConnectionIdentity* except,
                                int sameProcess = 0) const;
    // The daemon's own connection has acknowledged: what waited is handled, in order.
    void daemonConnected();
    // Into how many parts the share that `owner` spends from is split (RemoteHosts::partsOf).
    std::size_t sharePartsOf(RelayAudience::Owner owner) const;
    void releaseHeldPosts();
    void dropForQueue(DeviceClient* client);
    // A post of `bytes` was left out for `receiver`.
    void noteMissed(DeviceClient* receiver, std::size_t bytes, bool own = false);
    // Each receiver that missed posts and has caught up is told how many, in a message of the
    // hub's own, ahead of what comes next.
    void tellWhatWasMissed();
    // Looks again, a few times a second while any receiver has missed posts.
    void watchMissed();
    // Bytes waiting in the hub to be read from the connections of `owner`, or to go to those
    // of them that stopped reading (at `now`, steady seconds).
    std::size_t queuedForUser(RelayAudience::Owner owner, double now) const;
    // What waits to go to the connections of `owner` that stopped reading at `now`, with what
    // the kernel holds for them (under mMutex).
    std::size_t stalledOutputOf(RelayAudience::Owner owner, double now) const;
    void dropForUserQueue(DeviceClient* client, std::size_t queued, std::size_t limit);
    // Memory the allocator kept from a load (dropped or departed clients, large posts) goes
    // back to the system once no such event came for a moment.
    void trimMemoryWhenIdle();
    // Whether `receiver` gets command posts only from the daemon (and its own back);
    // `unbound`: the plug-in processes the service manager started and has not bound yet.
    bool takesCommandsThroughDaemon(DeviceClient* receiver, const std::vector<int>& unbound) const;

    QuenraDevice::RunLoop* mLoop = nullptr; // null: the io_context is run directly
    HubOptions mOptions;
    PeerIdentity mPeerIdentity;
    ProcessIdentifiers mProcessIdentifiers; // under mMutex
    std::vector<DeviceClient*> mClients;    // one reference each, in order of acceptance
    std::unique_ptr<ServiceManagerBase> mServiceManager;
    // Read by the legacy watcher's thread; set before the loop runs, cleared after.
    std::atomic<ServiceManagerBase*> mServiceManagerPointer{nullptr};
    mutable std::recursive_mutex mMutex; // the client list
    bool mHoldingPosts = false;
    std::unique_ptr<boost::asio::steady_timer> mMissedWatch;
    bool mWatchingMissed = false;
    std::unique_ptr<boost::asio::steady_timer> mDaemonWait;
    std::unique_ptr<boost::asio::steady_timer> mMemoryTrim;
    InstrumentUsers mInstrumentUsers;
    // The hub's parts. The other hosts are asked (under mMutex) how a host's shares split.
    RemoteHosts mRemoteHosts;
    UserShares mShares;
    UserQueues mQueues;
    InputLogs mInputLogs;
    RelayPolicy mRelayPolicy;     // under mMutex
    Admission mAdmission;
    // What each client is handed: the parts above and this hub to tell.
    const ClientParts mClientParts;
};
