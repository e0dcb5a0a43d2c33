#include "tarnwick/usb/UsbBus.h"

#include <algorithm>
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
    // The statuses the SDK names; the texts are the USB layer's.
    constexpr std::uint32_t kNamed[] = {0,          0xE00002BC, 0xE00002C2, 0xE00002C5, 0xE00002D6, 0xE00002E8,
                                        0xE00002EB, 0xE00002ED, 0xE000404F, 0xE0004051, 0xE000405F};
    if (std::find(std::begin(kNamed), std::end(kNamed), code) != std::end(kNamed)) {
        if (const char* text = qnd::usb::PlatformStatusText(code))
            return text;
    }
    // The '+' flag of the original form has no effect on unsigned conversions.
    char text[128];
    std::snprintf(text, sizeof(text), "Unknown USB error: 0x%08X - system: 0x%02X sub: 0x%03X code: 0x%03X",
                  code, (code >> 26) & 0x3F, (code >> 14) & 0xFFF, code & 0x3FFF);
    return text;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
