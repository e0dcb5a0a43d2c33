/*
 * Reads one plug-in entry into a PluginEntryInfo by looking up each field by key and keeping it
 * only when it is of the expected kind, so a missing or mistyped field stays unset instead of
 * failing the read. ReadPluginEntryFields refuses only an entry that is not a dictionary.
 * ReadPluginEntryInfo also refuses an entry lacking the device class key for the chosen
 * architecture.
 */
#include "QuenraDevice/PluginEntryInfo.h"

#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

namespace QuenraDevice {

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
    // A string whose C text comes back null reads as an empty string, not as absent.
    return std::string(text ? text : "");
}

// A USB id: a number from 0 to 0xFFFF (anything else counts as absent).
std::optional<int> IdValue(QNDictionaryRef entry, const char* key)
{
    auto number = static_cast<QNNumberRef>(__QNDynamicCastHelper(Value(entry, key), "QNNumberRef"));
    // A real number is refused even when whole, so 3.0 counts as absent, as do -1 and 0x10000.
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
    // Any other kind reads as false, the same as a missing key, so the field cannot tell the two
    // apart.
    if (!__QNDynamicCastHelper(value, "QNNumberRef") && !__QNDynamicCastHelper(value, "QNBooleanRef"))
        return false;
    return QNNumberGetBool(value);
}

} // namespace

// Chosen when compiling: true only on 64-bit x86 and 64-bit PowerPC builds.
bool UseX64DeviceClass()
{
#if defined(__x86_64__) || defined(__powerpc64__)
    return true;
#else
    return false;
#endif
}

const char* DeviceClassKey(bool x64)
{
    return x64 ? "QNDevicePluginDeviceClassx64" : "QNDevicePluginDeviceClassx86";
}

std::optional<PluginEntryInfo> ReadPluginEntryFields(QNTypeRef value, bool x64)
{
    auto entry = static_cast<QNDictionaryRef>(__QNDynamicCastHelper(value, "QNDictionaryRef"));
    if (!entry)
        return std::nullopt;
    PluginEntryInfo info;
    info.deviceClass = StringValue(entry, DeviceClassKey(x64));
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

std::optional<PluginEntryInfo> ReadPluginEntryInfo(QNTypeRef entry, bool x64)
{
    std::optional<PluginEntryInfo> info = ReadPluginEntryFields(entry, x64);
    // An entry without a device class for this architecture is treated like no entry at all.
    if (info && !info->deviceClass)
        return std::nullopt;
    return info;
}

std::string FamilyLockName(const PluginEntryInfo& entry)
{
    // Falls back to the device name, and to an empty string when neither is given.
    if (entry.familyLockName)
        return *entry.familyLockName;
    return entry.deviceName.value_or(std::string());
}

} // namespace QuenraDevice
