#include "qnd/sim/DeviceModel.h"

#include <map>
#include <mutex>

namespace qnd::sim {

namespace {

struct Registry
{
    std::mutex mutex;
    std::map<std::string, ModelFactory> factories;
};

// Reached from the models' static initialisers: built on first use, whatever
// the order in which the objects are initialised.
Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

} // namespace

void RegisterModel(const std::string& name, ModelFactory factory)
{
    auto& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.factories[name] = std::move(factory);
}

std::vector<std::string> RegisteredModels()
{
    auto& registry = TheRegistry();
    std::lock_guard<std::mutex> lock(registry.mutex);
    std::vector<std::string> names;
    for (const auto& entry : registry.factories)
        names.push_back(entry.first);
    return names;
}

std::unique_ptr<DeviceModel> CreateModel(const std::string& name, const std::string& serial)
{
    ModelFactory factory;
    {
        auto& registry = TheRegistry();
        std::lock_guard<std::mutex> lock(registry.mutex);
        const auto found = registry.factories.find(name);
        if (found == registry.factories.end())
            return nullptr;
        factory = found->second;
    }
    return factory(serial);
}

} // namespace qnd::sim
