#include "qnd/usb/Usb.h"

#include <cstdlib>
#include <mutex>

namespace qnd::usb {

namespace {

std::mutex& BusMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<Bus>& TheBus()
{
    static std::unique_ptr<Bus> bus;
    return bus;
}

} // namespace

Bus& Bus::Get()
{
    std::lock_guard<std::mutex> lock(BusMutex());
    auto& bus = TheBus();
    if (!bus) {
        // Read with getenv: this library stands below the framework's settings.
        const char* socketPath = std::getenv("QND_USB_SIM");
        if (socketPath != nullptr && *socketPath != '\0') {
            Log(2, std::string("[Bus] - using the simulation bus at ") + socketPath + "\n");
            bus = CreateSimulationBus(socketPath);
        } else {
            bus = CreateLibusbBus();
        }
    }
    return *bus;
}

void Bus::Install(std::unique_ptr<Bus> bus)
{
    std::lock_guard<std::mutex> lock(BusMutex());
    TheBus() = std::move(bus);
}

} // namespace qnd::usb
