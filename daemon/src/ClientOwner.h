#pragma once

// What a DeviceClient tells the hub that keeps it (its DeviceServer), and the hub's parts the
// client is handed when it is made: what it needs to know (settings, clock, shares, identity,
// log limits) it reads there, never through the hub.

#include "QuenraDevice/Networking/Socket.h"

#include <atomic>
#include <string>

class ConnectionIdentity;
class DeviceClient;
class InputLogs;
class PeerIdentity;
class Protocol;
class RemoteHosts;
class ServiceManagerBase;
class UserQueues;
class UserShares;
struct HubOptions;

class ClientOwner
{
public:
    // The client read bytes, counted in its user's queue; false when that passed its user's
    // limit: the hub dropped the client.
    virtual bool clientRead(DeviceClient& client) = 0;
    // The client (who is `client`) announces `identifier` as the process (`verified`: the
    // verified pid, 0 none) it acknowledges for: null when it may go by it, else who holds it ("connection":
    // another live one; "process": another process, also one that has ended).
    virtual const char* clientAnnounces(const ConnectionIdentity& client, const std::string& identifier,
                                        int verified) = 0;
    // Whether a live connection goes by process identifier `identifier`.
    virtual bool processConnected(const std::string& identifier) const = 0;
    // The client's acknowledgement was taken: a plug-in registered, or the daemon's own connection came.
    virtual void clientAcknowledged(DeviceClient& client) = 0;
    // The client may post `packet`: the hub relays it to its audience.
    virtual void clientPosted(DeviceClient& client, const Protocol& packet) = 0;
    // The client handled what it read: what it and every other client have queued is sent,
    // its own copy as the posts' size says.
    virtual void clientHandledInput(DeviceClient& client) = 0;
    // The client's connection ended.
    virtual void clientClosed(DeviceClient& client) = 0;

protected:
    ~ClientOwner() = default;
};

// The hub's parts a client reads and counts in, handed at construction; they outlive the
// client's tie to the hub (see DeviceClient::detachServer).
struct ClientParts
{
    ClientOwner& hub;
    const HubOptions& options;
    UserShares& shares;
    UserQueues& queues;
    InputLogs& inputLogs;
    const PeerIdentity& peerIdentity;
    RemoteHosts& remoteHosts;
    // True while the posts of clients other than the daemon wait for the daemon's own connection.
    const bool& holdingPosts;
    // The daemon's service manager, which knows what each plug-in was handed; null before it runs.
    const std::atomic<ServiceManagerBase*>& serviceManager;
};
