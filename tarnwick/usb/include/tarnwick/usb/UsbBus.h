#pragma once

// Which USB bus the SDK uses: the process's bus (qnd::usb::Bus::Get()) unless a
// test installed its own here.

#include "qnd/usb/Usb.h"

#include <memory>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

qnd::usb::Bus& GetUsbBus();
// Tests only: the bus is kept for the life of the process (devices and the
// module terminator may still use it while the process ends).
void SetUsbBus(std::shared_ptr<qnd::usb::Bus> bus);

// The IOKit-style result code and its text for a qnd::usb status.
std::uint32_t ToIOReturn(int usbStatus);
std::string GetErrorDescription(std::uint32_t code);

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
