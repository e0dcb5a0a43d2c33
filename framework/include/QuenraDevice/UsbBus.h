#pragma once

// The process's USB bus as the framework sees it.
//
// The bus is chosen once per process from the settings (QND_USB_SIM from the environment,
// else the config file): the framework's first use chooses it from the settings table and
// points the USB layer's log at QNLog; where Pim or tarnwick asks first, the USB layer
// reads the same setting by the same rule. A bus installed with UseUsbBus() before that
// first use is kept.

#include "qnd/usb/Usb.h"

#include <memory>
#include <string>

namespace QuenraDevice {

// The bus the hardware manager watches: qnd::usb::Bus::Get(), as for Pim and tarnwick.
qnd::usb::Bus& GetUsbBus();
// Chooses the bus from the settings and points the USB layer's log at QNLog, once;
// QNHardwareManagerCreate does.
void ChooseUsbBus();

// Makes `bus` the process's bus and settles the choice (tests: an in-process bus).
// Call before any other thread uses the bus, and before any manager is opened.
void UseUsbBus(std::unique_ptr<qnd::usb::Bus> bus);

} // namespace QuenraDevice
