#include "DaemonEntry.h"

#include "QuenraDevice/QNLog.h"

#include <unistd.h>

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
    const std::string bundlePath = argc > 2 ? argv[2] : "";
    const std::string hardwarePath = argc > 4 ? argv[4] : "";
    QUENRA_DEVICE_APP_NAME = PluginHostAppName(bundlePath);
    QNLogInfo("Running plugin %s for %s (%d), device: %s\n", bundlePath.c_str(), argv[0] ? argv[0] : "",
              static_cast<int>(getpid()), hardwarePath.c_str());
    const auto args = ParsePluginHostArguments(argc, argv);
    if (!args)
        return 1;
    // Loading the bundle needs the framework's library loader; until it is there no
    // plug-in can run, which is the same failure as a bundle that cannot be loaded.
    return 1;
}

int Main(int argc, const char* const* argv)
{
    switch (ModeForArgumentCount(argc)) {
    case RunMode::Invalid:
        return 1;
    case RunMode::PluginHost:
        return RunPluginHost(argc, argv);
    case RunMode::Server:
        break;
    }
    return RunServer();
}

} // namespace qndd
