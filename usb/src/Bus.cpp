/*
 * Keeps the process's one bus and how it is chosen, all behind one mutex. Choose stores a socket
 * and ChooseWith stores a reader; neither builds anything. The first Get settles the socket once
 * (Choose's value, else the reader's, else the config read of this layer) and builds the back end
 * from it. Install replaces the bus outright. find and enumerateMatching are the default filters
 * over enumerate() that back ends may keep.
 */
#include "qnd/usb/Usb.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace qnd::usb {

namespace {

// Function-local statics are built on first call, so they exist whatever order the translation
// units initialise in.
std::mutex& BusMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::unique_ptr<Bus>& TheBus()
{
    // The bus is owned here and lives until static destruction at exit.
    static std::unique_ptr<Bus> bus;
    return bus;
}

// The simulation socket a process above this layer read from its settings (Choose); unset:
// this layer asks the settings' reader, or reads the setting itself.
std::optional<std::string>& ChosenSocket()
{
    static std::optional<std::string> socket;
    return socket;
}

std::function<std::string()>& SettingReader()
{
    // Empty until ChooseWith hands a reader; Get then falls back to ConfiguredSimulationSocket.
    static std::function<std::string()> reader;
    return reader;
}

// An empty socket selects libusb; any other text selects the simulation bus, with an info-level
// log line naming it.
std::unique_ptr<Bus> CreateBus(const std::string& simulationSocket)
{
    if (simulationSocket.empty())
        return CreateLibusbBus();
    Log(2, "[Bus] - using the simulation bus at " + simulationSocket + "\n");
    return CreateSimulationBus(simulationSocket);
}

} // namespace

Bus& Bus::Get()
{
    // The lock makes concurrent first calls build one bus only. Example: Choose("") followed by
    // Get builds libusb and never calls the reader.
    std::lock_guard<std::mutex> lock(BusMutex());
    auto& bus = TheBus();
    if (!bus) {
        // The socket is settled only when nothing chose it before; Install(nullptr) followed by
        // Get rebuilds from the socket already stored.
        if (!ChosenSocket())
            ChosenSocket() = SettingReader() ? SettingReader()() : ConfiguredSimulationSocket();
        bus = CreateBus(*ChosenSocket());
    }
    return *bus;
}

void Bus::ChooseWith(std::function<std::string()> readSimulationSocket)
{
    // Only stored: once a socket is chosen or a bus exists, this reader is never called.
    std::lock_guard<std::mutex> lock(BusMutex());
    SettingReader() = std::move(readSimulationSocket);
}

void Bus::Choose(const std::string& simulationSocket)
{
    // Sets the socket even when a bus exists; that bus stays, and the value matters only if the
    // bus is later cleared.
    std::lock_guard<std::mutex> lock(BusMutex());
    ChosenSocket() = simulationSocket;
}

std::optional<DeviceInfo> Bus::find(const std::string& hardwarePath)
{
    // Compares the exact text, not MatchesHardwarePath, and moves the match out of enumerate's
    // temporary list.
    for (DeviceInfo& info : enumerate())
        if (info.hardwarePath == hardwarePath)
            return std::move(info);
    return std::nullopt;
}

std::vector<DeviceInfo> Bus::enumerateMatching(std::uint16_t vendorId, std::uint16_t productId)
{
    std::vector<DeviceInfo> matching;
    // Filtering keeps enumerate()'s order.
    for (DeviceInfo& info : enumerate())
        if (info.vendorId == vendorId && info.productId == productId)
            matching.push_back(std::move(info));
    return matching;
}

void Bus::Install(std::unique_ptr<Bus> bus)
{
    // The bus it replaces is destroyed here, so a reference an earlier Get returned must not be
    // used afterwards.
    std::lock_guard<std::mutex> lock(BusMutex());
    TheBus() = std::move(bus);
}

} // namespace qnd::usb
