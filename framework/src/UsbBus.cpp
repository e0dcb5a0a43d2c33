#include "QuenraDevice/UsbBus.h"

#include "QuenraDevice/QNLog.h"

#include <cstdlib>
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

} // namespace

std::unique_ptr<qnd::usb::Bus> CreateConfiguredUsbBus(const Settings& settings, const char* environmentSocket)
{
    const std::string socket = settings.usbSimSocket();
    // With the socket in the environment the USB layer makes the same bus itself.
    if (socket.empty() || (environmentSocket != nullptr && *environmentSocket != '\0'))
        return nullptr;
    return qnd::usb::CreateSimulationBus(socket);
}

void ChooseUsbBus()
{
    std::call_once(gChoice, [] {
        RouteUsbLogToQNLog();
        std::unique_ptr<qnd::usb::Bus> bus =
            CreateConfiguredUsbBus(Settings::Get(), std::getenv("QND_USB_SIM"));
        if (bus) {
            QNLogInfo("[UsbBus] - using the simulation bus at %s (config file)\n",
                      Settings::Get().usbSimSocket().c_str());
            qnd::usb::Bus::Install(std::move(bus));
        }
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
