#include "qnd/usb/Usb.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace qnd::usb {

namespace {

// The kernel's name of a USB device: "<bus>-<port>.<port>...", or "usb<bus>" for
// the root hub.
std::string KernelName(int busNumber, const std::vector<int>& ports, std::size_t count)
{
    if (count == 0)
        return "usb" + std::to_string(busNumber);
    std::string name = std::to_string(busNumber) + "-";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0)
            name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

} // namespace

std::string HardwarePath(int busNumber, const std::vector<int>& ports, bool simulated)
{
    if (simulated) {
        // Shaped like sysfs: every hub on the way is a folder of its own, so the
        // devices on one hub share the parent folder, as they do in /sys/devices.
        std::string path = "/sys/devices/qnd-sim/" + KernelName(busNumber, ports, 0);
        for (std::size_t i = 1; i <= ports.size(); ++i)
            path += "/" + KernelName(busNumber, ports, i);
        return path;
    }
    const std::string link = "/sys/bus/usb/devices/" + KernelName(busNumber, ports, ports.size());
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(link.c_str(), nullptr), &std::free);
    // A device that is gone has no sysfs folder left to resolve; the link's own
    // text still names it uniquely while nothing else takes its port.
    return resolved ? std::string(resolved.get()) : link;
}

namespace {

std::string_view WithoutTrailingSlashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    return path;
}

// `longer` starts with `shorter` (ignoring case) and goes on at a component boundary.
bool ContinuesAt(std::string_view longer, std::string_view shorter)
{
    return longer.size() > shorter.size() && longer[shorter.size()] == '/' &&
           strncasecmp(longer.data(), shorter.data(), shorter.size()) == 0;
}

} // namespace

bool MatchesHardwarePath(const std::string& hardwarePath, const std::string& other)
{
    const std::string_view ours = WithoutTrailingSlashes(hardwarePath);
    const std::string_view theirs = WithoutTrailingSlashes(other);
    if (ours.empty() || theirs.empty())
        return false;
    if (ours.size() == theirs.size())
        return strncasecmp(ours.data(), theirs.data(), ours.size()) == 0;
    return ContinuesAt(theirs, ours) || ContinuesAt(ours, theirs);
}

std::string ParentPath(const std::string& hardwarePath)
{
    const auto slash = hardwarePath.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return std::string();
    return hardwarePath.substr(0, slash);
}

} // namespace qnd::usb
