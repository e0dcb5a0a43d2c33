#include "tarnwick/usb/UsbBus.h"

#include <cstdio>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

qnd::usb::Bus& GetUsbBus()
{
    return qnd::usb::Bus::Get();
}

std::uint32_t ToIOReturn(int usbStatus)
{
    // One mapping for the whole system: the USB access library's.
    return static_cast<std::uint32_t>(qnd::usb::ToPlatformStatus(usbStatus));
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
