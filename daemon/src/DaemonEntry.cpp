#include "DaemonEntry.h"

#include "QuenraDevice/Held.h"

#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"

#include "qnd/common/GlobalLock.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qndd {

RunMode ModeForArgumentCount(int argc)
{
    const int arguments = argc - 1;
    if (arguments <= 0)
        return RunMode::Server;
    if (arguments < 4)
        return RunMode::Invalid;
    return RunMode::PluginHost;
}

std::optional<PluginHostArguments> ParsePluginHostArguments(int argc, const char* const* argv)
{
    if (argc < 5)
        return std::nullopt;
    if (std::string(argv[1]) != "-plugin" || std::string(argv[3]) != "-device")
        return std::nullopt;
    PluginHostArguments args;
    args.hardwareName = argv[0] ? argv[0] : "";
    args.bundlePath = argv[2];
    args.hardwarePath = argv[4];
    if (argc > 5)
        args.sidFlag = argv[5];
    if (argc > 6)
        args.sid = argv[6];
    return args;
}

std::string PluginHostAppName(const std::string& bundlePath)
{
    const auto slash = bundlePath.find_last_of("/\\");
    const std::string component = slash == std::string::npos ? bundlePath : bundlePath.substr(slash + 1);
    return component + "-plugin";
}

std::unique_ptr<LegacyQNDHandler> HandleLegacyApplications(ILegacyQNDHandler* handler)
{
    QNLogInfo("Starting ignore handler\n");
    std::unique_ptr<LegacyQNDHandler> watcher = LegacyQNDHandler::CreateInstance(handler);
    if (watcher)
        watcher->HandleLaunches();
    return watcher;
}

int RunPluginHost(int argc, const char* const* argv)
{
    // Started by a root daemon as the console user, this process was non-dumpable from its
    // exec on (its program is execute-only for that user), the lock files the daemon handed on
    // with it. Started by a daemon that is not root, it runs as the daemon's own user, from
    // whom nothing is kept; it shuts the other processes out from here on all the same, as the
    // daemon checks before it binds the plug-in's connection.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        QNLogError("Could not make the plug-in host non-dumpable (errno %d)\n", errno);
    // The lock files the daemon handed on are this process's alone.
    qn::GlobalLock::KeepHandedOnLocks();
    const std::string bundlePath = argc > 2 ? argv[2] : "";
    const std::string hardwarePath = argc > 4 ? argv[4] : "";
    QUENRA_DEVICE_APP_NAME = PluginHostAppName(bundlePath);
    QNLogInfo("Running plugin %s for %s (%d), device: %s\n", bundlePath.c_str(), argv[0] ? argv[0] : "",
              static_cast<int>(getpid()), hardwarePath.c_str());
    const auto args = ParsePluginHostArguments(argc, argv);
    if (!args)
        return 1;

    // The bundle stays loaded until the process ends: the plug-in's code may still run
    // (atexit handlers, threads winding down) after its entry has returned.
    QuenraDevice::Held<QNStringRef> path(QNStringCreateWithCString(args->bundlePath.c_str()));
    static QuenraDevice::Held<QNLibraryRef> library;
    library.reset(QNLibraryCreate(path.get()));
    if (!library)
        return 1;
    QuenraDevice::Held<QNStringRef> entryName(QNStringCreateWithCString("DevicePluginEntry"));
    using Entry = int (*)(int, const char**);
    auto entry = reinterpret_cast<Entry>(QNLibraryGetFunctionPtr(library.get(), entryName.get()));
    if (!entry)
        return 1;

    const bool hasSid = argc > 6;
    const char* entryArguments[] = {args->hardwarePath.c_str(), args->bundlePath.c_str(),
                                    hasSid ? args->sid.c_str() : nullptr, nullptr};
    return entry(hasSid ? 3 : 2, entryArguments);
}

int Main(int argc, const char* const* argv)
{
    switch (ModeForArgumentCount(argc)) {
    case RunMode::Invalid:
        std::fprintf(stderr, "qndd: unexpected argument \"%s\"; usage: qndd [--help | --version]\n",
                     argc > 1 && argv[1] ? argv[1] : "");
        return 1;
    case RunMode::PluginHost:
        return RunPluginHost(argc, argv);
    case RunMode::Server:
        break;
    }
    return RunServer();
}

} // namespace qndd
