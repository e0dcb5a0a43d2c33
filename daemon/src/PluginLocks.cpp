#include "PluginLocks.h"

#include "qnd/common/GlobalLock.h"

#include "QuenraDevice/QNLog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qndd {

void HandLocksToPlugin(const std::vector<std::string>& names, PluginLaunchRequest& request)
{
    std::string descriptors;
    for (const std::string& name : names) {
        if (request.handedOn.size() >= kMostHandedOnDescriptors)
            break;
        QuenraDevice::UniqueFd lock = qn::GlobalLock::OpenToHandOn(name);
        if (!lock) {
            QNLogError("[HandLocksToPlugin] - lock file for '%s': %s\n", name.c_str(), std::strerror(errno));
            continue;
        }
        if (!descriptors.empty())
            descriptors += ",";
        descriptors += std::to_string(kFirstHandedOnDescriptor + static_cast<int>(request.handedOn.size()));
        request.handedOn.push_back(std::move(lock));
    }
    // Only the daemon says which descriptors are locks, never its own environment.
    const std::string prefix = std::string(qn::GlobalLock::kHandedOnVariable) + "=";
    auto& environment = request.environment;
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }),
                      environment.end());
    if (!descriptors.empty())
        environment.push_back(prefix + descriptors);
}

} // namespace qndd
