#pragma once

// The daemon's rules for which hardware a plug-in bundle's entry serves (the entry itself
// is read by the framework's PluginEntryInfo, which the plug-in process shares).

#include "QuenraDevice/PluginEntryInfo.h"

#include <optional>
#include <string>

namespace qndd {

using QuenraDevice::FamilyLockName;
using QuenraDevice::PluginEntryInfo;
using QuenraDevice::ReadPluginEntryInfo;
using QuenraDevice::UseX64DeviceClass;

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

} // namespace qndd
