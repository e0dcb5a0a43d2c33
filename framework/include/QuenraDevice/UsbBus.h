#pragma once

// The process's USB bus as the framework sees it.
//
// The USB layer chooses the bus once per process from the settings (QND_USB_SIM from
// the environment, else the config file): the same bus whichever of the hardware
// manager, Pim or tarnwick asks first. The framework's first use also points the USB
// layer's log at QNLog. A bus installed with UseUsbBus() before that first use is kept.

#include "qnd/usb/Usb.h"

#include <memory>
#include <string>

namespace QuenraDevice {

// The bus the hardware manager watches: qnd::usb::Bus::Get(), as for Pim and tarnwick.
qnd::usb::Bus& GetUsbBus();
// Points the USB layer's log at QNLog, once; QNHardwareManagerCreate does.
void ChooseUsbBus();

// Makes `bus` the process's bus and settles the choice (tests: an in-process bus).
// Call before any other thread uses the bus, and before any manager is opened.
void UseUsbBus(std::unique_ptr<qnd::usb::Bus> bus);

} // namespace QuenraDevice
