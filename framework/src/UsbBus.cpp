#include "QuenraDevice/UsbBus.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <mutex>
#include <string>

namespace QuenraDevice {

namespace {

std::once_flag gChoice;

// The USB layer's lines end up in the process's log file, at the same levels.
void RouteUsbLogToQNLog()
{
    qnd::usb::SetLogger(
        [](int level, const std::string& message) { QNLogWithLevel(level, "%s", message.c_str()); });
}

// The bus the settings table's QND_USB_SIM names, as every other setting is read; the USB
// layer's log goes to the process's log file first, so that its choice is logged.
std::string SettingsBusSocket()
{
    RouteUsbLogToQNLog();
    return Settings::Get().value(kUsbSim);
}

// Loaded with the framework: in each of its processes the bus comes from the settings table,
// also where Pim or tarnwick ask for it first (a plug-in).
[[maybe_unused]] const bool gSettingsChooseTheBus = [] {
    qnd::usb::Bus::ChooseWith(SettingsBusSocket);
    return true;
}();

} // namespace

void ChooseUsbBus()
{
    // Read now, before the hardware manager's threads: the bus itself is made on first use.
    std::call_once(gChoice, [] { qnd::usb::Bus::Choose(SettingsBusSocket()); });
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
