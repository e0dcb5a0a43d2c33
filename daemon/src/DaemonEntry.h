#pragma once

// qndd's two run modes, chosen by the argument count. main() only calls Main().

#include "LegacyQNDHandler.h"

#include "QuenraDevice/Settings.h"

#include <memory>
#include <optional>
#include <string>

namespace qndd {

enum class RunMode
{
    Server,     // no arguments
    Invalid,    // 1 to 3 arguments: exit code 1 after a line on standard error
    PluginHost, // 4 or more
};

RunMode ModeForArgumentCount(int argc);

struct PluginHostArguments
{
    std::string hardwareName; // argument 0, the program name
    std::string bundlePath;   // argument 2
    std::string hardwarePath; // argument 4
    std::string sidFlag;      // argument 5, empty when absent; its text is not examined
    std::string sid;          // argument 6, empty when absent
};

// The plug-in host's arguments; null unless argument 1 is exactly "-plugin" and argument 3 exactly "-device".
std::optional<PluginHostArguments> ParsePluginHostArguments(int argc, const char* const* argv);

// The bundle path's last component (after the last "/" or "\") followed by "-plugin".
std::string PluginHostAppName(const std::string& bundlePath);

// Starts the legacy process watcher for `handler`; the watcher lives as long as the result.
std::unique_ptr<LegacyQNDHandler> HandleLegacyApplications(ILegacyQNDHandler* handler);

// For test hubs (a separate program, never installed): stand-in plug-in processes that the
// tests start themselves may post status, responses and closes (HubOptions).
void TrustStandInPlugins();

// The exit code of a server that refuses its settings (EX_CONFIG).
constexpr int kBadSettingsExitCode = QuenraDevice::Settings::kBadSettingsExitCode;

int RunServer();
int RunPluginHost(int argc, const char* const* argv);
int Main(int argc, const char* const* argv);

} // namespace qndd
