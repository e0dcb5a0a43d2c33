/*
 * Matches a plug-in entry to hardware by vendor and product id, falls back to device class for
 * entries without ids, and maps two instrument product ids of one vendor to their docking tables'
 * product ids.
 */
#include "PluginEntryInfo.h"

#include "qnd/usb/DeviceIds.h"

namespace qndd {

bool CanHandleHardware(const PluginEntryInfo& entry, const HardwareIdentity& hardware)
{
    if (hardware.vendorId != entry.vendorId || hardware.productId != entry.productId)
        return false;
    // The ids already match here, so an entry 0/0 with class "x" serves hardware 0/0 of class "x";
    // an entry without a class serves none.
    if (entry.vendorId <= 0 && entry.productId <= 0)
        return entry.deviceClass && hardware.deviceClass == *entry.deviceClass;
    return true;
}

std::optional<int> DockingTableProductId(int vendorId, int productId)
{
    namespace ids = qnd::usb::ids;
    if (vendorId != ids::kQuenraVendorId)
        return std::nullopt;
    if (productId == ids::kZ6ProProductId)
        return ids::kZ6iOProductId;
    if (productId == ids::kZ6Pro3ProductId)
        return ids::kZ6iO3ProductId;
    return std::nullopt;
}

} // namespace qndd
