#pragma once

// The process's USB bus as the framework sees it.
//
// The USB layer chooses its bus from the environment alone; the framework also
// honours QND_USB_SIM from the config file. The first use of GetUsbBus() settles
// the choice once per process (and points the USB layer's log at QNLog): a
// simulation socket named only in the config file is installed as the bus, and
// otherwise the USB layer's own choice stands (the simulation bus when the
// environment names its socket, libusb when nothing does). A bus installed with
// UseUsbBus() before that first use is kept.

#include "QuenraDevice/Settings.h"
#include "qnd/usb/Usb.h"

#include <memory>
#include <string>

namespace QuenraDevice {

// The bus the hardware manager watches; Pim and tarnwick reach the same one
// through qnd::usb::Bus::Get() once the choice is settled.
qnd::usb::Bus& GetUsbBus();
// Settles the choice without starting a back end. QNHardwareManagerCreate does,
// so a process that makes its manager before it opens any device needs nothing more.
void ChooseUsbBus();

// Makes `bus` the process's bus and settles the choice (tests: an in-process bus).
// Call before any other thread uses the bus, and before any manager is opened.
void UseUsbBus(std::unique_ptr<qnd::usb::Bus> bus);

// The bus the framework installs for these settings, when it installs one: a
// simulation bus for a socket that the settings name but the environment
// (`environmentSocket`, QND_USB_SIM; null when unset) does not. Null otherwise.
std::unique_ptr<qnd::usb::Bus> CreateConfiguredUsbBus(const Settings& settings,
                                                      const char* environmentSocket);

} // namespace QuenraDevice
