#pragma once

// One entry of a plug-in bundle's QNDevicePluginInfo array, read the one way the daemon
// (to match hardware and name the family lock) and the plug-in process (to find its
// instrument's entry, build its matching criteria and take the same family lock) share.

#include "QuenraDevice/QNBase.h"

#include <optional>
#include <string>

namespace QuenraDevice {

// Whether this process reads the entries' "QNDevicePluginDeviceClassx64" key (else the
// x86 key): on a 64-bit x86 or 64-bit PowerPC processor.
bool UseX64DeviceClass();
// The device-class key for `x64`.
const char* DeviceClassKey(bool x64);

struct PluginEntryInfo
{
    int vendorId = 0;  // 0 when absent
    int productId = 0; // 0 when absent
    bool hasVendorId = false;
    bool hasProductId = false;
    std::optional<std::string> deviceClass; // under the key DeviceClassKey chose
    bool handlesDisconnection = false;
    std::optional<std::string> deviceName;
    std::optional<std::string> displayName;
    std::optional<std::string> familyLockName; // QNDevicePluginSharedFamilyLockName
};

// The entry's fields; nothing when it is no dictionary. Values of the wrong kind count as
// absent; a USB id is a whole number from 0 to 0xFFFF.
std::optional<PluginEntryInfo> ReadPluginEntryFields(QNTypeRef entry, bool x64);
// As ReadPluginEntryFields, and nothing when the entry has no device class under the key
// `x64` selects: such an entry serves no hardware on this processor.
std::optional<PluginEntryInfo> ReadPluginEntryInfo(QNTypeRef entry, bool x64);

// The family lock name: the entry's QNDevicePluginSharedFamilyLockName, else its device name.
std::string FamilyLockName(const PluginEntryInfo& entry);

} // namespace QuenraDevice
