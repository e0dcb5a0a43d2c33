#include "tarnwick/usb/UsbBus.h"

#include <cstdio>
#include <mutex>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

namespace {

#ifndef TARNWICK_HAVE_QNDUSB
// Without the USB access library there is no bus: no device is ever found.
class NoBus : public qnd::usb::Bus
{
public:
    std::vector<qnd::usb::DeviceInfo> enumerate() override { return {}; }
    int open(const std::string&, std::unique_ptr<qnd::usb::Device>&) override
    {
        return qnd::usb::kErrorNotFound;
    }
    int subscribe(qnd::usb::HotplugCallback) override { return 1; }
    void unsubscribe(int) override {}
};
#endif

struct BusSlot
{
    std::mutex mutex;
    std::shared_ptr<qnd::usb::Bus> bus;
};

BusSlot& TheSlot()
{
    static BusSlot* slot = new BusSlot; // outlives every device, also at exit
    return *slot;
}

} // namespace

qnd::usb::Bus& GetUsbBus()
{
    BusSlot& slot = TheSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.bus)
        return *slot.bus;
#ifdef TARNWICK_HAVE_QNDUSB
    return qnd::usb::Bus::Get();
#else
    static NoBus* none = new NoBus;
    return *none;
#endif
}

void SetUsbBus(std::shared_ptr<qnd::usb::Bus> bus)
{
    BusSlot& slot = TheSlot();
    std::lock_guard<std::mutex> lock(slot.mutex);
    // The previous bus may still serve open devices: keep it alive.
    if (slot.bus)
        new std::shared_ptr<qnd::usb::Bus>(slot.bus);
    slot.bus = std::move(bus);
}

std::uint32_t ToIOReturn(int usbStatus)
{
    switch (usbStatus) {
    case qnd::usb::kSuccess:
        return 0;
    case qnd::usb::kErrorTimeout:
        return 0xE0004051;
    case qnd::usb::kErrorPipe:
        return 0xE000404F;
    case qnd::usb::kErrorBusy:
        return 0xE00002C5;
    case qnd::usb::kErrorInvalidParam:
        return 0xE00002C2;
    case qnd::usb::kErrorOverflow:
        return 0xE00002E8;
    case qnd::usb::kErrorInterrupted:
        return 0xE00002EB;
    case qnd::usb::kErrorNoDevice:
        return 0xE00002ED;
    case qnd::usb::kErrorAccess:
        return 0xE00002C1;
    default:
        return 0xE00002BC;
    }
}

std::string GetErrorDescription(std::uint32_t code)
{
    switch (code) {
    case 0:
        return "no error";
    case 0xE00002BC:
        return "general error";
    case 0xE00002C2:
        return "invalid argument";
    case 0xE00002C5:
        return "device already open by other process";
    case 0xE00002D6:
        return "I/O Timeout";
    case 0xE00002E8:
        return "data overrun";
    case 0xE00002EB:
        return "transaction aborted";
    case 0xE00002ED:
        return "device not responding";
    case 0xE000404F:
        return "Pipe has stalled, error needs to be cleared";
    case 0xE0004051:
        return "transaction timed out";
    case 0xE000405F:
        return "no async port has been opened for interface";
    default:
        break;
    }
    // The '+' flag of the original form has no effect on unsigned conversions.
    char text[128];
    std::snprintf(text, sizeof(text), "Unknown USB error: 0x%08X - system: 0x%02X sub: 0x%03X code: 0x%03X",
                  code, (code >> 26) & 0x3F, (code >> 14) & 0xFFF, code & 0x3FFF);
    return text;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
