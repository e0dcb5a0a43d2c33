#pragma once

// What a DevicePluginInstance asks of whoever keeps it (its plug-in handler): whether a
// sender is still a client of the hub and whose it is, and to take over a plug-in that was
// lost (which lets the instance go).

#include <cstdint>
#include <optional>
#include <string>

class DevicePluginInstance;

class InstanceOwner
{
public:
    // Whether a live hub connection goes by that process identifier.
    virtual bool clientIsConnected(const std::string& processIdentifier) const = 0;
    // The owner of that connection (a local uid, a remote identity, -1 when unknown); none
    // when no live connection goes by it.
    virtual std::optional<std::int64_t> clientOwner(const std::string& processIdentifier) const = 0;
    virtual void instancePluginWasLost(DevicePluginInstance* instance) = 0;

protected:
    ~InstanceOwner() = default;
};
