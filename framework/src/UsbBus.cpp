#include "QuenraDevice/UsbBus.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <mutex>

namespace QuenraDevice {

namespace {

std::once_flag gChoice;

// The USB layer's lines end up in the process's log file, at the same levels.
void RouteUsbLogToQNLog()
{
    qnd::usb::SetLogger(
        [](int level, const std::string& message) { QNLogWithLevel(level, "%s", message.c_str()); });
}

// Loaded with the framework: in each of its processes the bus comes from the settings table,
// also where Pim or tarnwick ask for it first (a plug-in).
[[maybe_unused]] const bool gSettingsChooseTheBus = [] {
    qnd::usb::Bus::ChooseWith([] {
        RouteUsbLogToQNLog();
        return Settings::Get().value(kUsbSim);
    });
    return true;
}();

} // namespace

void ChooseUsbBus()
{
    // The bus comes from the settings table's QND_USB_SIM, as every other setting does; the
    // USB layer's log goes to the process's log file first, so that its choice is logged.
    std::call_once(gChoice, [] {
        RouteUsbLogToQNLog();
        qnd::usb::Bus::Choose(Settings::Get().value(kUsbSim));
    });
}

qnd::usb::Bus& GetUsbBus()
{
    ChooseUsbBus();
    return qnd::usb::Bus::Get();
}

void UseUsbBus(std::unique_ptr<qnd::usb::Bus> bus)
{
    bool chosen = false;
    std::call_once(gChoice, [&] {
        RouteUsbLogToQNLog();
        qnd::usb::Bus::Install(std::move(bus));
        chosen = true;
    });
    // Settled earlier: a later bus replaces the earlier one (tests give each case its own).
    if (!chosen)
        qnd::usb::Bus::Install(std::move(bus));
}

} // namespace QuenraDevice
