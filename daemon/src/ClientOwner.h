#pragma once

// What a DeviceClient asks of the hub that keeps it (its DeviceServer): the hub's settings and
// shares, whether its input and posts may be taken, an identity for a peer on another host,
// and to hear of its acknowledgement, its posts (to relay them) and its end.

#include "ShareOwner.h"

#include "QuenraDevice/Networking/Socket.h"

#include <cstddef>
#include <string>

class DeviceClient;
class PeerIdentity;
class Protocol;
class ServiceManagerBase;
class UserShares;
struct HubOptions;

namespace QuenraDevice {
class LogLimiter;
}

class ClientOwner
{
public:
    virtual const HubOptions& options() const = 0;
    virtual UserShares& userShares() = 0;
    virtual const PeerIdentity& peerIdentity() const = 0;
    // The daemon's service manager, which knows what each plug-in was handed; null before it runs.
    virtual ServiceManagerBase* serviceManager() const = 0;
    // The warnings about what the connections of the user `uid` send (-1: another host).
    virtual QuenraDevice::LogLimiter& inputLogOf(long uid) = 0;
    // True while the posts of clients other than the daemon wait for the daemon's own connection.
    virtual bool holdsPosts() const = 0;
    // Whom the shares of `client`'s connection count against.
    virtual ShareOwner shareOwnerOf(const DeviceClient& client) const = 0;
    // False when what `client` has buffered passes its user's limit: the client is then dropped.
    virtual bool admitsInput(DeviceClient* client) = 0;
    // A connection of `owner` now holds `bytes` read and not handed on, where it held
    // `wasBytes` for `was`.
    virtual void countUserInput(ShareOwner was, std::size_t wasBytes, ShareOwner owner,
                                std::size_t bytes) = 0;
    // True when another live connection than `except` already announced `identifier` (with
    // `sameProcess`, connections of that verified process do not count).
    virtual bool processIdentifierInUse(const std::string& identifier, const DeviceClient* except,
                                        int sameProcess) const = 0;
    // True when `identifier` is free for verified local process `pid` or already its own, which
    // then holds it: an identifier never passes to another process, not even once its first
    // one has ended.
    virtual bool claimProcessIdentifier(const std::string& identifier, int pid) = 0;
    // A new identity for a peer on another host; 0 once every one was issued.
    virtual int issueRemoteIdentity() = 0;
    // The daemon's own connection has acknowledged.
    virtual void daemonConnected() = 0;
    virtual void didReceiveClientRegisteredAsServer(DeviceClient* client) = 0;
    virtual void didReceiveClientDisconnect(Networking::Socket* socket) = 0;
    // Relays `packet` from `client` to its audience.
    virtual void handleReceivedProtocolFromClient(DeviceClient* client, const Protocol* packet) = 0;
    // Sends what every client has queued, `sender`'s own copy as its size says.
    virtual void flushClients(DeviceClient* sender) = 0;

protected:
    ~ClientOwner() = default;
};
