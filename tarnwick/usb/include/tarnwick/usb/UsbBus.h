#pragma once

// The USB bus the SDK uses: the process's bus (tests install an in-process
// bus with qnd::usb::Bus::Install before the SDK first uses it).

#include "qnd/usb/Usb.h"

#include <memory>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

qnd::usb::Bus& GetUsbBus();

// The IOKit-style result code and its text for a qnd::usb status.
std::uint32_t ToIOReturn(int usbStatus);
std::string GetErrorDescription(std::uint32_t code);

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
