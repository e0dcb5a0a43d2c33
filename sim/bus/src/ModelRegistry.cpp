#include "qnd/sim/DeviceModel.h"

#include <strings.h>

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
        auto found = registry.factories.find(name);
        // The service names a model as its plug-in does ("KL450" for kl450): either is taken,
        // when no other model has that name in another letter case.
        if (found == registry.factories.end()) {
            for (auto it = registry.factories.begin(); it != registry.factories.end(); ++it) {
                if (strcasecmp(it->first.c_str(), name.c_str()) != 0)
                    continue;
                if (found != registry.factories.end())
                    return nullptr;
                found = it;
            }
        }
        if (found == registry.factories.end())
            return nullptr;
        factory = found->second;
    }
    return factory(serial);
}

} // namespace qnd::sim
