/*
 * Wraps a snapshot of one USB device's bus info in a reference-counted object and exposes it
 * through the QNHardwareDevice C functions. Each accessor casts the handle with ObjectCast and
 * returns null when it is not a device. Text fields come back as new strings, or null when empty.
 * Identity rests on hardware path plus vendor and product ids, while the hash uses the path alone.
 * Lookups by path and sibling searches ask the process's USB bus each time.
 */
#include "HardwareDevice.h"

#include "QuenraDevice/Hash.h"
#include "QuenraDevice/UsbBus.h"

#include <cstdint>
#include <cstdio>
#include <optional>

namespace QuenraDevice {

QNHardwareDeviceRef HardwareDevice::Create(const qnd::usb::DeviceInfo& info)
{
    return ToRef<QNHardwareDeviceRef>(new HardwareDevice(info));
}

std::string HardwareDevice::name() const
{
    if (!mInfo.product.empty())
        return mInfo.product;
    // Devices without a product string still need a name: the plug-in host is
    // started under it and the log lines print it.
    char text[48];
    // For vendor 0x1234 and product 0xab this gives "USB device 1234:00ab", 20 characters, well
    // inside the 48-byte buffer.
    std::snprintf(text, sizeof text, "USB device %04x:%04x", mInfo.vendorId, mInfo.productId);
    return text;
}

bool HardwareDevice::sameDevice(const qnd::usb::DeviceInfo& other) const
{
    return mInfo.hardwarePath == other.hardwarePath && mInfo.vendorId == other.vendorId &&
           mInfo.productId == other.productId;
}

bool HardwareDevice::isEqual(const RefObject& other) const
{
    return sameDevice(static_cast<const HardwareDevice&>(other).mInfo);
}

std::int32_t HardwareDevice::hash() const
{
    // Only the path is hashed, so two devices that isEqual calls equal (same path and ids) always
    // hash alike.
    return HashText(mInfo.hardwarePath);
}

std::string HardwareDevice::description() const
{
    char ids[32];
    std::snprintf(ids, sizeof ids, "%04x:%04x", mInfo.vendorId, mInfo.productId);
    return "<QNHardwareDeviceRef " + std::string(ids) + " \"" + name() + "\" " + mInfo.hardwarePath + ">";
}

namespace {

const HardwareDevice* Device(QNHardwareDeviceRef ref)
{
    return ObjectCast<HardwareDevice>(ref);
}

// The computer's own ports hang on a root hub ("usb<bus>" in sysfs). Devices there
// are side by side, not docked: only a hub of their own (a table's) makes them siblings.
bool IsRootHub(const std::string& path)
{
    // With no slash, find_last_of gives npos, and npos + 1 wraps to 0, so the whole string is
    // taken as the name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    if (name.size() <= 3 || name.compare(0, 3, "usb") != 0)
        return false;
    // Only "usb" followed by one or more digits counts: "usb1" is a root hub, "usb" alone fails
    // the size check, and a port name such as "1-2" fails the prefix check.
    return name.find_first_not_of("0123456789", 3) == std::string::npos;
}

QNStringRef CopyText(const std::string& text)
{
    // An empty field comes back as null rather than as an empty string, so callers have one case
    // to test for a missing serial or parent.
    if (text.empty())
        return nullptr;
    return QNStringCreateWithBytes(text.data(), text.size());
}

} // namespace

} // namespace QuenraDevice

using QuenraDevice::HardwareDevice;

QNHardwareDeviceRef QNHardwareDeviceCreateWithPath(QNStringRef path)
{
    const char* text = QNStringGetCString(path);
    if (text == nullptr || *text == '\0')
        return nullptr;
    // The bus is asked afresh, so a path with no device on it right now yields null.
    const std::optional<qnd::usb::DeviceInfo> info = QuenraDevice::GetUsbBus().find(text);
    return info ? HardwareDevice::Create(*info) : nullptr;
}

QNStringRef QNHardwareDeviceCopyPath(QNHardwareDeviceRef device)
{
    const HardwareDevice* object = QuenraDevice::Device(device);
    return object ? QuenraDevice::CopyText(object->info().hardwarePath) : nullptr;
}

QNStringRef QNHardwareDeviceCopyName(QNHardwareDeviceRef device)
{
    const HardwareDevice* object = QuenraDevice::Device(device);
    return object ? QuenraDevice::CopyText(object->name()) : nullptr;
}

QNStringRef QNHardwareDeviceCopyDeviceClass(QNHardwareDeviceRef device)
{
    // Every device here is USB, so any valid handle gets the shared class constant, retained so
    // that the caller holds its own reference.
    return QuenraDevice::Device(device) ? static_cast<QNStringRef>(QNRetain(kQNHardwareDeviceClassUSB))
                                        : nullptr;
}

QNStringRef QNHardwareDeviceCopySerialNumber(QNHardwareDeviceRef device)
{
    const HardwareDevice* object = QuenraDevice::Device(device);
    return object ? QuenraDevice::CopyText(object->info().serial) : nullptr;
}

QNStringRef QNHardwareDeviceCopyParentPath(QNHardwareDeviceRef device)
{
    const HardwareDevice* object = QuenraDevice::Device(device);
    return object ? QuenraDevice::CopyText(object->info().parentPath) : nullptr;
}

QNNumberRef QNHardwareDeviceCopyVendorID(QNHardwareDeviceRef device)
{
    const HardwareDevice* object = QuenraDevice::Device(device);
    return object ? QNNumberCreateWithInteger(object->info().vendorId) : nullptr;
}

QNNumberRef QNHardwareDeviceCopyProductID(QNHardwareDeviceRef device)
{
    const HardwareDevice* object = QuenraDevice::Device(device);
    return object ? QNNumberCreateWithInteger(object->info().productId) : nullptr;
}

QNHardwareDeviceRef QNHardwareDeviceCopyFirstSiblingWithInfo(QNHardwareDeviceRef device, int vendorID,
                                                             int productID)
{
    const HardwareDevice* object = QuenraDevice::Device(device);
    // A device without a hub has no siblings (and an empty parent must not make
    // every other parentless device one).
    if (object == nullptr || object->info().parentPath.empty() ||
        QuenraDevice::IsRootHub(object->info().parentPath))
        return nullptr;
    // Ids outside 16 bits are no USB device's.
    if (vendorID < 0 || vendorID > 0xFFFF || productID < 0 || productID > 0xFFFF)
        return nullptr;
    // The range check above keeps these casts exact, where 0x10000 would otherwise become 0. The
    // first device in the bus's order that shares the parent hub and is not this device is
    // returned as a new object the caller owns.
    for (const qnd::usb::DeviceInfo& info : QuenraDevice::GetUsbBus().enumerateMatching(
             static_cast<std::uint16_t>(vendorID), static_cast<std::uint16_t>(productID))) {
        if (info.parentPath == object->info().parentPath && info.hardwarePath != object->info().hardwarePath)
            return HardwareDevice::Create(info);
    }
    return nullptr;
}
