// Stand-in for the parts of the USB library and of the simulation bus that the
// colorimeter tests reach, used until those libraries are part of the build.

#include "qnd/sim/DeviceModel.h"
#include "qnd/usb/Usb.h"

#include <map>

namespace qnd::usb {
namespace {

class NoBus : public Bus
{
public:
    std::vector<DeviceInfo> enumerate() override { return {}; }
    int open(const std::string&, std::unique_ptr<Device>&) override { return kErrorNoDevice; }
    int subscribe(HotplugCallback) override { return 0; }
    void unsubscribe(int) override {}
};

std::unique_ptr<Bus>& Slot()
{
    static std::unique_ptr<Bus> bus = std::make_unique<NoBus>();
    return bus;
}

} // namespace

Bus& Bus::Get()
{
    return *Slot();
}

void Bus::Install(std::unique_ptr<Bus> bus)
{
    Slot() = bus ? std::move(bus) : std::make_unique<NoBus>();
}

} // namespace qnd::usb

namespace qnd::sim {
namespace {
std::map<std::string, ModelFactory>& Factories()
{
    static std::map<std::string, ModelFactory> factories;
    return factories;
}
} // namespace

void RegisterModel(const std::string& name, ModelFactory factory)
{
    Factories()[name] = std::move(factory);
}

std::vector<std::string> RegisteredModels()
{
    std::vector<std::string> names;
    for (const auto& entry : Factories())
        names.push_back(entry.first);
    return names;
}

std::unique_ptr<DeviceModel> CreateModel(const std::string& name, const std::string& serial)
{
    auto it = Factories().find(name);
    return it == Factories().end() ? nullptr : it->second(serial);
}

} // namespace qnd::sim
