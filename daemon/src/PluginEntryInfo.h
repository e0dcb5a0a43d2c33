#pragma once

// One entry of a plug-in bundle's QNDevicePluginInfo array, and the rules that decide
// which hardware it serves.

#include "QuenraDevice/QNBase.h"

#include <optional>
#include <string>

namespace qndd {

// The device-class key this processor reads: 64-bit x86 and 64-bit PowerPC read the x64 key.
bool UseX64DeviceClass();

struct PluginEntryInfo
{
    int vendorId = 0;  // 0 when absent
    int productId = 0; // 0 when absent
    bool hasVendorId = false;
    bool hasProductId = false;
    std::string deviceClass;
    bool handlesDisconnection = false;
    std::optional<std::string> deviceName;
    std::optional<std::string> displayName;
    std::optional<std::string> familyLockName; // QNDevicePluginSharedFamilyLockName
};

// The entry's information; nothing when it has no device class under the key `x64`
// selects (or the entry is no dictionary). Values of the wrong kind count as absent.
std::optional<PluginEntryInfo> ReadPluginEntryInfo(QNTypeRef entry, bool x64);

// What the matching rules look at of a hardware device.
struct HardwareIdentity
{
    int vendorId = 0;
    int productId = 0;
    std::string deviceClass;
};

// Same vendor and product id; an entry with neither id positive also needs the same class.
bool CanHandleHardware(const PluginEntryInfo& entry, const HardwareIdentity& hardware);

// The scanning table an instrument docks in: the table's product id (same vendor) for an
// instrument that has one, else nothing.
std::optional<int> DockingTableProductId(int vendorId, int productId);

// The family lock name: the entry's QNDevicePluginSharedFamilyLockName, else its device name.
std::string FamilyLockName(const PluginEntryInfo& entry);

} // namespace qndd
