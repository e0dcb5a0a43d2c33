#include "PluginEntryInfo.h"

#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "qnd/usb/DeviceIds.h"

namespace qndd {

namespace {

QNTypeRef Value(QNDictionaryRef entry, const char* key)
{
    return QNDictionaryGetObjectForKey(entry, QNConstStringCreateWithCString(key));
}

std::optional<std::string> StringValue(QNDictionaryRef entry, const char* key)
{
    auto string = static_cast<QNStringRef>(__QNDynamicCastHelper(Value(entry, key), "QNStringRef"));
    if (!string)
        return std::nullopt;
    const char* text = QNStringGetCString(string);
    return std::string(text ? text : "");
}

// A USB id: a number from 0 to 0xFFFF (anything else counts as absent).
std::optional<int> IdValue(QNDictionaryRef entry, const char* key)
{
    auto number = static_cast<QNNumberRef>(__QNDynamicCastHelper(Value(entry, key), "QNNumberRef"));
    if (!number || QNNumberIsFloatType(number))
        return std::nullopt;
    const int64_t value = QNNumberGetInteger(number);
    if (value < 0 || value > 0xFFFF)
        return std::nullopt;
    return static_cast<int>(value);
}

bool BoolValue(QNDictionaryRef entry, const char* key)
{
    QNTypeRef value = Value(entry, key);
    if (!value)
        return false;
    if (!__QNDynamicCastHelper(value, "QNNumberRef") && !__QNDynamicCastHelper(value, "QNBooleanRef"))
        return false;
    return QNNumberGetBool(value);
}

} // namespace

bool UseX64DeviceClass()
{
#if defined(__x86_64__) || defined(__powerpc64__)
    return true;
#else
    return false;
#endif
}

std::optional<PluginEntryInfo> ReadPluginEntryInfo(QNTypeRef value, bool x64)
{
    auto entry = static_cast<QNDictionaryRef>(__QNDynamicCastHelper(value, "QNDictionaryRef"));
    if (!entry)
        return std::nullopt;
    const auto deviceClass =
        StringValue(entry, x64 ? "QNDevicePluginDeviceClassx64" : "QNDevicePluginDeviceClassx86");
    if (!deviceClass)
        return std::nullopt;
    PluginEntryInfo info;
    info.deviceClass = *deviceClass;
    if (const auto vendor = IdValue(entry, "QNDevicePluginVendorID")) {
        info.vendorId = *vendor;
        info.hasVendorId = true;
    }
    if (const auto product = IdValue(entry, "QNDevicePluginProductID")) {
        info.productId = *product;
        info.hasProductId = true;
    }
    info.handlesDisconnection = BoolValue(entry, "QNDevicePluginHandlesDisconnection");
    info.deviceName = StringValue(entry, "QNPluginDeviceName");
    info.displayName = StringValue(entry, "QNPluginDeviceDisplayName");
    info.familyLockName = StringValue(entry, "QNDevicePluginSharedFamilyLockName");
    return info;
}

bool CanHandleHardware(const PluginEntryInfo& entry, const HardwareIdentity& hardware)
{
    if (hardware.vendorId != entry.vendorId || hardware.productId != entry.productId)
        return false;
    if (entry.vendorId <= 0 && entry.productId <= 0)
        return hardware.deviceClass == entry.deviceClass;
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

std::string FamilyLockName(const PluginEntryInfo& entry)
{
    if (entry.familyLockName)
        return *entry.familyLockName;
    return entry.deviceName.value_or(std::string());
}

} // namespace qndd
