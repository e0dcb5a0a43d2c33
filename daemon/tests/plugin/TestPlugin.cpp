// A plug-in for the daemon's tests, not a product. It writes what it was started
// with (arguments, identity, open descriptors, environment) to a report file in the
// folder QND_TEST_PLUGIN_REPORT names, then behaves as QND_TEST_PLUGIN_MODE says:
//   "exit:N"  return N at once
//   otherwise serve its instrument (see TestPluginServe)

#include <dirent.h>
#include <grp.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

int TestPluginServe(const char* hardwarePath, const char* bundlePath, const std::string& mode);

namespace {

std::string openDescriptors()
{
    std::string list;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own)
                continue;
            char target[512] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            list += std::string(list.empty() ? "" : ",") + entry->d_name + ":" +
                    std::string(target, length > 0 ? static_cast<std::size_t>(length) : 0);
        }
        closedir(dir);
    }
    return list;
}

void writeReport(int count, const char** arguments)
{
    // Listed before the report file itself is opened.
    const std::string descriptors = openDescriptors();
    const char* folder = std::getenv("QND_TEST_PLUGIN_REPORT");
    if (!folder)
        return;
    std::ofstream out(std::string(folder) + "/report-" + std::to_string(getpid()) + ".txt");
    out << "count=" << count << "\n";
    for (int i = 0; i < 3; ++i)
        out << "arg" << i << "=" << (arguments[i] ? arguments[i] : "(null)") << "\n";
    out << "uid=" << getuid() << "\neuid=" << geteuid() << "\ngid=" << getgid() << "\negid=" << getegid()
        << "\n";
    std::vector<gid_t> groups(static_cast<std::size_t>(getgroups(0, nullptr)) + 1);
    const int groupCount = getgroups(static_cast<int>(groups.size()), groups.data());
    out << "groups=";
    for (int i = 0; i < groupCount; ++i)
        out << (i ? "," : "") << groups[static_cast<std::size_t>(i)];
    out << "\nfds=" << descriptors << "\n";
    for (char** entry = environ; *entry; ++entry)
        out << "env=" << *entry << "\n";
}

} // namespace

extern "C" __attribute__((visibility("default"))) int DevicePluginEntry(int count, const char** arguments)
{
    writeReport(count, arguments);
    const char* modeText = std::getenv("QND_TEST_PLUGIN_MODE");
    const std::string mode = modeText ? modeText : "";
    if (mode.rfind("exit:", 0) == 0)
        return std::atoi(mode.c_str() + 5);
    return TestPluginServe(arguments[0], count > 1 ? arguments[1] : nullptr, mode);
}
