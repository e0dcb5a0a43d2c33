// A plug-in for the daemon's tests, not a product. It writes what it was started
// with (arguments, identity, open descriptors, environment) to a report file in the
// folder QND_TEST_PLUGIN_REPORT names (and, as "alongside", the other test plug-ins for its
// instrument that still run as it starts), then behaves as QND_TEST_PLUGIN_MODE says:
//   "exit:N"  return N at once
//   "dumpable" serve its instrument dumpable: any process of its user could trace it
//   "traced"  serve its instrument traced by a child of its own (it makes itself dumpable for
//             the child to attach, then non-dumpable again)
//   otherwise serve its instrument (see TestPluginServe)

#include <dirent.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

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

// The other test plug-ins for `path` that still run as this one starts (by their reports):
// two plug-ins for one instrument at once.
std::string runningForSamePath(const std::string& folder, const std::string& path)
{
    std::string list;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return list;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("report-", 0) != 0)
            continue;
        const int pid = std::atoi(name.c_str() + 7);
        if (pid <= 0 || pid == getpid())
            continue;
        std::ifstream report(folder + "/" + name);
        bool same = false;
        for (std::string line; std::getline(report, line);)
            same = same || line == "arg0=" + path;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        const bool running = close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
        if (same && running)
            list += (list.empty() ? "" : ",") + std::to_string(pid);
    }
    closedir(dir);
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
    out << "alongside=" << (arguments[0] ? runningForSamePath(folder, arguments[0]) : std::string()) << "\n";
}

// This process's tracer (0: none).
long TracerOfThisProcess()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("TracerPid:", 0) == 0)
            return std::atol(line.c_str() + 10);
    return 0;
}

// A child of this process attaches to it and keeps it running until it ends; false when it
// could not within a few seconds.
bool BeTracedByAChild()
{
    ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    const pid_t traced = getpid();
    const pid_t tracer = fork();
    if (tracer < 0)
        return false;
    if (tracer == 0) {
        // Only system calls from here: the parent may have other threads.
        if (::ptrace(PTRACE_SEIZE, traced, nullptr, nullptr) != 0)
            _exit(1);
        for (;;) {
            int status = 0;
            if (::waitpid(traced, &status, __WALL) < 0 || WIFEXITED(status) || WIFSIGNALED(status))
                _exit(0);
            if (WIFSTOPPED(status))
                ::ptrace(
                    PTRACE_CONT, traced, nullptr,
                    reinterpret_cast<void*>(static_cast<long>((status >> 16) != 0 ? 0 : WSTOPSIG(status))));
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (TracerOfThisProcess() != tracer && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    return TracerOfThisProcess() == tracer;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int DevicePluginEntry(int count, const char** arguments)
{
    writeReport(count, arguments);
    const char* modeText = std::getenv("QND_TEST_PLUGIN_MODE");
    const std::string mode = modeText ? modeText : "";
    if (mode.rfind("exit:", 0) == 0)
        return std::atoi(mode.c_str() + 5);
    if (mode == "dumpable")
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (mode == "traced" && !BeTracedByAChild())
        return 3;
    return TestPluginServe(arguments[0], count > 1 ? arguments[1] : nullptr, mode);
}
