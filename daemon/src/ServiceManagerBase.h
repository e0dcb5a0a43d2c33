#pragma once

// What the hub tells the service manager. The operations do nothing here; the daemon's
// DeviceServiceManager acts on them, and tests watch what the hub asks.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class ConnectionIdentity;
namespace Networking {
class Socket;
}

class ServiceManagerBase
{
public:
    virtual ~ServiceManagerBase() = default;

    virtual void start() {}
    virtual void stop() {}
    // A connection announced itself as a plug-in (client type 2) for the hardware path in
    // its name; `identity.verifiedProcessId()` is the kernel's word on who it is, so only
    // the plug-in process started for that path is bound (its route and role set there).
    virtual void pluginSocketConnected(Networking::Socket* connection, ConnectionIdentity& identity)
    {
        (void)connection;
        (void)identity;
    }
    // A client left: its commands no longer keep instruments in use.
    virtual void clientSocketDisconnected(const std::string& processIdentifier) { (void)processIdentifier; }
    // A client type 2 connection was lost; `client` tells whether it was the bound one.
    virtual void pluginSocketDisconnected(const std::string& name, const Networking::Socket* connection)
    {
        (void)name;
        (void)connection;
    }
    virtual void updateHandlersNeedingUnproxy() {}
    // The plug-in processes started and not yet bound to a connection: a connection of one of
    // them gets commands through the daemon only, from the start.
    virtual std::vector<int> unboundPluginProcesses() const { return {}; }
    // Whether the plug-in on `plugin` (who a connection bound to its instrument is) was handed the
    // command of receipt key `commandKey` and has not answered it finally: the only commands of
    // others it may answer. Nothing is handed here.
    virtual bool pluginOwesAnswer(const ConnectionIdentity& plugin, const std::string& commandKey)
    {
        (void)plugin;
        (void)commandKey;
        return false;
    }

    // Set by the hub: the owner (RelayAudience::Owner: a local uid, a remote identity, or -1
    // when the hub could not identify the peer) of the live connection that goes by that
    // process identifier; none when no live connection does.
    using ClientLookup = std::function<std::optional<std::int64_t>(const std::string& processIdentifier)>;
    virtual void setClientLookup(ClientLookup lookup) { (void)lookup; }
};
