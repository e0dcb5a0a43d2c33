// The settings table against what else states the settings: the table of docs/settings.md,
// and the defaults the daemon's option structures start from.

#include "DaemonServices.h"
#include "HubOptions.h"

#include "QuenraDevice/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using QuenraDevice::Settings;

// The documented settings table: name to default, as written there.
std::map<std::string, std::string> DocumentedDefaults()
{
    std::ifstream readme(QND_SETTINGS_DOC);
    std::map<std::string, std::string> defaults;
    std::string line;
    while (std::getline(readme, line)) {
        if (line.rfind("| QND_", 0) != 0)
            continue;
        std::istringstream cells(line.substr(2));
        std::string name;
        std::string byDefault;
        std::getline(cells, name, '|');
        std::getline(cells, byDefault, '|');
        const auto trim = [](std::string text) {
            text.erase(0, text.find_first_not_of(' '));
            text.erase(text.find_last_not_of(' ') + 1);
            return text;
        };
        defaults[trim(name)] = trim(byDefault);
    }
    return defaults;
}

TEST(SettingsTable, TheSettingsPageListsEverySettingWithItsDefault)
{
    std::map<std::string, std::string> readme = DocumentedDefaults();
    ASSERT_FALSE(readme.empty());
    for (const auto* table : {&Settings::Table(), &Settings::UpdaterTable()})
        for (const QuenraDevice::SettingEntry& entry : *table) {
            SCOPED_TRACE(entry.name);
            const auto row = readme.find(entry.name);
            ASSERT_NE(row, readme.end()) << "no row in the settings table of docs/settings.md";
            const std::string byDefault = entry.byDefault;
            // A default that follows the install's folders: the page names them.
            if (row->second.find('<') == std::string::npos) {
                EXPECT_EQ(row->second, byDefault.empty() ? "(empty)" : byDefault);
            }
            readme.erase(row);
        }
    for (const auto& row : readme)
        ADD_FAILURE() << row.first << " is in docs/settings.md but not in the settings table";
}

// Hubs and services built in tests start from the structures' own defaults: they are the
// table's.
TEST(SettingsTable, TheOptionsStructuresStartFromTheTablesDefaults)
{
    using namespace QuenraDevice;
    const Settings defaults = Settings::FromSources("", {});
    const HubOptions hub;
    EXPECT_DOUBLE_EQ(hub.rateLimitSeconds, defaults.value(kRateLimitSeconds));
    EXPECT_DOUBLE_EQ(hub.packetStallSeconds, defaults.value(kPacketStallSeconds));
    EXPECT_EQ(hub.clientQueueLimit, defaults.value(kClientQueueLimit));
    EXPECT_EQ(hub.hubQueueLimit, defaults.value(kHubQueueLimit));
    EXPECT_EQ(hub.maxClients, defaults.value(kMaxClients));
    EXPECT_EQ(hub.maxClientsPerUser, defaults.value(kMaxClientsPerUser));
    EXPECT_EQ(hub.maxRemoteClients, defaults.value(kMaxRemoteClients));
    EXPECT_EQ(hub.userCommandsPerSecond, defaults.value(kUserCommandsPerSecond));
    EXPECT_EQ(hub.userPostsPerSecond, defaults.value(kUserPostsPerSecond));
    EXPECT_EQ(hub.userPostBytesPerSecond, defaults.value(kUserPostBytesPerSecond));
    EXPECT_EQ(hub.userQueueLimit, defaults.value(kUserQueueLimit));
    EXPECT_EQ(hub.hostPrefixV6, defaults.value(kHostPrefixV6));
    EXPECT_EQ(hub.sitePrefixV6, defaults.value(kSitePrefixV6));

    const DaemonServices services;
    EXPECT_EQ(services.userCommandsWaiting, defaults.value(kUserCommandsWaiting));
    const DaemonTimings& timings = services.timings;
    EXPECT_DOUBLE_EQ(timings.launchSettle, defaults.value(kLaunchSettle));
    EXPECT_DOUBLE_EQ(timings.launchLockWait, defaults.value(kLaunchLockWait));
    EXPECT_DOUBLE_EQ(timings.launchVerify, defaults.value(kLaunchVerify));
    EXPECT_DOUBLE_EQ(timings.connectTimeout, defaults.value(kPluginConnectTimeout));
    EXPECT_DOUBLE_EQ(timings.shutdownDeadline, defaults.value(kPluginStopTimeout));
    EXPECT_DOUBLE_EQ(timings.restartDelay, defaults.value(kRestartDelay));
    EXPECT_DOUBLE_EQ(timings.resumeDelay, defaults.value(kResumeDelay));
}

// The process's settings changed for one test, and put back after it.
class ProcessSettings
{
public:
    explicit ProcessSettings(const std::map<std::string, std::string>& values) : mValues(values)
    {
        for (const auto& [name, value] : mValues) {
            if (const char* before = std::getenv(name.c_str()))
                mBefore[name] = before;
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        Settings::Reload();
    }
    ~ProcessSettings()
    {
        for (const auto& entry : mValues) {
            const auto before = mBefore.find(entry.first);
            if (before == mBefore.end())
                ::unsetenv(entry.first.c_str());
            else
                ::setenv(entry.first.c_str(), before->second.c_str(), 1);
        }
        Settings::Reload();
    }
    ProcessSettings(const ProcessSettings&) = delete;
    ProcessSettings& operator=(const ProcessSettings&) = delete;

private:
    std::map<std::string, std::string> mValues;
    std::map<std::string, std::string> mBefore;
};

// Every field the daemon's structures read from the settings comes from its own setting: each
// set to a value no other has, and none left at its default.
TEST(SettingsTable, TheOptionsStructuresReadEachFieldFromItsOwnSetting)
{
    const ProcessSettings settings(
        {{"QND_RATE_LIMIT_SECONDS", "31"},      {"QND_PACKET_STALL_SECONDS", "11"},
         {"QND_CLIENT_QUEUE_LIMIT", "1001"},    {"QND_HUB_QUEUE_LIMIT", "1002"},
         {"QND_MAX_CLIENTS", "1003"},           {"QND_MAX_CLIENTS_PER_USER", "1004"},
         {"QND_MAX_REMOTE_CLIENTS", "1005"},    {"QND_USER_COMMANDS_PER_SECOND", "1006"},
         {"QND_USER_POSTS_PER_SECOND", "1007"}, {"QND_USER_POST_BYTES_PER_SECOND", "1008"},
         {"QND_USER_QUEUE_LIMIT", "1009"},      {"QND_HOST_PREFIX_V6", "56"},
         {"QND_SITE_PREFIX_V6", "40"},          {"QND_LAUNCH_SETTLE", "0.1"},
         {"QND_LAUNCH_LOCK_WAIT", "0.2"},       {"QND_LAUNCH_VERIFY", "0.3"},
         {"QND_PLUGIN_CONNECT_TIMEOUT", "0.4"}, {"QND_PLUGIN_STOP_TIMEOUT", "0.5"},
         {"QND_RESTART_DELAY", "0.6"},          {"QND_RESUME_DELAY", "0.7"},
         {"QND_USER_COMMANDS_WAITING", "1010"}});
    const HubOptions hub = HubOptions::FromSettings();
    EXPECT_DOUBLE_EQ(hub.rateLimitSeconds, 31);
    EXPECT_DOUBLE_EQ(hub.packetStallSeconds, 11);
    EXPECT_EQ(hub.clientQueueLimit, 1001u);
    EXPECT_EQ(hub.hubQueueLimit, 1002u);
    EXPECT_EQ(hub.maxClients, 1003u);
    EXPECT_EQ(hub.maxClientsPerUser, 1004u);
    EXPECT_EQ(hub.maxRemoteClients, 1005u);
    EXPECT_EQ(hub.userCommandsPerSecond, 1006u);
    EXPECT_EQ(hub.userPostsPerSecond, 1007u);
    EXPECT_EQ(hub.userPostBytesPerSecond, 1008u);
    EXPECT_EQ(hub.userQueueLimit, 1009u);
    EXPECT_EQ(hub.hostPrefixV6, 56u);
    EXPECT_EQ(hub.sitePrefixV6, 40u);
    const DaemonTimings timings = DaemonTimings::FromSettings();
    EXPECT_DOUBLE_EQ(timings.launchSettle, 0.1);
    EXPECT_DOUBLE_EQ(timings.launchLockWait, 0.2);
    EXPECT_DOUBLE_EQ(timings.launchVerify, 0.3);
    EXPECT_DOUBLE_EQ(timings.connectTimeout, 0.4);
    EXPECT_DOUBLE_EQ(timings.shutdownDeadline, 0.5);
    EXPECT_DOUBLE_EQ(timings.restartDelay, 0.6);
    EXPECT_DOUBLE_EQ(timings.resumeDelay, 0.7);
    EXPECT_EQ(DaemonServices::FromSettings().userCommandsWaiting, 1010u);
}

// The source folder, beside the README.
std::string SourceFolder()
{
    const std::string readme = QND_README_PATH;
    return readme.substr(0, readme.rfind('/'));
}

// Every QND_* name the programs' code spells out (a variable it reads, a setting its messages
// name) is one that some program reads: a setting of the table, or a name read beside it on
// purpose. A name read in code that is neither would be warned of as "no setting" when set.
TEST(SettingsTable, EveryNameTheCodeSpellsOutIsKnown)
{
    namespace fs = std::filesystem;
    const std::regex quoted("\"(QND_[A-Z0-9_]*[A-Z0-9])(?![A-Za-z0-9_])");
    const std::set<std::string> skipped = {"tests", "bench", "fuzz", "testing", ".git"};
    std::map<std::string, std::string> names; // a name, and a file that spells it
    fs::recursive_directory_iterator walk(SourceFolder());
    for (auto it = walk; it != fs::recursive_directory_iterator(); ++it) {
        const std::string leaf = it->path().filename().string();
        if (it->is_directory() && (skipped.count(leaf) != 0 || leaf.rfind("build", 0) == 0)) {
            it.disable_recursion_pending();
            continue;
        }
        const std::string extension = it->path().extension().string();
        if (!it->is_regular_file() || (extension != ".cpp" && extension != ".h" && extension != ".c"))
            continue;
        std::ifstream file(it->path());
        for (std::string line; std::getline(file, line);) {
            const auto code = line.find_first_not_of(" \t");
            if (code == std::string::npos || line.compare(code, 2, "//") == 0 || line[code] == '*')
                continue;
            for (std::sregex_iterator match(line.begin(), line.end(), quoted), end; match != end; ++match)
                names.emplace((*match)[1], it->path().string());
        }
    }
    // The table's, the hand-overs', the updater's, the bus and config file's at the least.
    EXPECT_GT(names.size(), Settings::Table().size());
    for (const auto& [name, file] : names)
        EXPECT_TRUE(Settings::IsKnownName(name)) << name << " in " << file;
}

// Each typed key is a row of the table or of the updater's: as many keys as rows, each name once.
TEST(SettingsTable, EveryKeyIsARowOfTheTable)
{
    std::ifstream header(SourceFolder() + "/framework/include/QuenraDevice/SettingKeys.h");
    std::size_t keys = 0;
    for (std::string line; std::getline(header, line);)
        keys += line.rfind("extern const SettingKey<", 0) == 0 ? 1 : 0;
    std::set<std::string> rows;
    for (const auto* table : {&Settings::Table(), &Settings::UpdaterTable()})
        for (const QuenraDevice::SettingEntry& entry : *table)
            EXPECT_TRUE(rows.insert(entry.name).second) << entry.name << " twice";
    EXPECT_EQ(keys, rows.size());
}

} // namespace
