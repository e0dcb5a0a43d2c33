#include "qnd/usb/Usb.h"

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
        const std::string socketPath = ConfiguredSimulationSocket();
        if (!socketPath.empty()) {
            Log(2, "[Bus] - using the simulation bus at " + socketPath + "\n");
            bus = CreateSimulationBus(socketPath);
        } else {
            bus = CreateLibusbBus();
        }
    }
    return *bus;
}

std::optional<DeviceInfo> Bus::find(const std::string& hardwarePath)
{
    for (DeviceInfo& info : enumerate())
        if (info.hardwarePath == hardwarePath)
            return std::move(info);
    return std::nullopt;
}

std::vector<DeviceInfo> Bus::enumerateMatching(std::uint16_t vendorId, std::uint16_t productId)
{
    std::vector<DeviceInfo> matching;
    for (DeviceInfo& info : enumerate())
        if (info.vendorId == vendorId && info.productId == productId)
            matching.push_back(std::move(info));
    return matching;
}

void Bus::Install(std::unique_ptr<Bus> bus)
{
    std::lock_guard<std::mutex> lock(BusMutex());
    TheBus() = std::move(bus);
}

} // namespace qnd::usb
