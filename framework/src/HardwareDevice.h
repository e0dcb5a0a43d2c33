#pragma once

// The object behind QNHardwareDeviceRef: what a USB device was when it was seen.

#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/RefObject.h"
#include "qnd/usb/Usb.h"

namespace QuenraDevice {

class HardwareDevice final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNHardwareDeviceRef");
        return type;
    }

    // A new device with one reference for the caller.
    static QNHardwareDeviceRef Create(const qnd::usb::DeviceInfo& info);

    const qnd::usb::DeviceInfo& info() const { return mInfo; }
    // The product name, or one made of the ids when the device reports none.
    std::string name() const;
    // Same device: same path and ids (a device that came back at its port with
    // other ids, after a firmware change, is another one).
    bool sameDevice(const qnd::usb::DeviceInfo& other) const;

    bool isEqual(const RefObject& other) const override;
    std::int32_t hash() const override;
    std::string description() const override;

private:
    explicit HardwareDevice(qnd::usb::DeviceInfo info) : RefObject(Type()), mInfo(std::move(info)) {}
    const qnd::usb::DeviceInfo mInfo;
};

} // namespace QuenraDevice
