// The settings table against what else states the settings: the README's table, and the
// defaults the daemon's option structures start from.

#include "DaemonServices.h"
#include "HubOptions.h"

#include "QuenraDevice/Settings.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

using QuenraDevice::Settings;

// The README's settings table: name to default, as written there.
std::map<std::string, std::string> ReadmeDefaults()
{
    std::ifstream readme(QND_README_PATH);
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

TEST(SettingsTable, TheReadmeListsEverySettingWithItsDefault)
{
    std::map<std::string, std::string> readme = ReadmeDefaults();
    ASSERT_FALSE(readme.empty());
    for (const QuenraDevice::SettingEntry& entry : Settings::Table()) {
        SCOPED_TRACE(entry.name);
        const auto row = readme.find(entry.name);
        ASSERT_NE(row, readme.end()) << "no row in the README's settings table";
        const std::string byDefault = entry.byDefault;
        // The plug-in path's default follows the install's folders; the README names them.
        if (row->second.find('<') == std::string::npos) {
            EXPECT_EQ(row->second, byDefault.empty() ? "(empty)" : byDefault);
        }
        readme.erase(row);
    }
    // The software updater's own settings, which it alone reads and checks.
    for (const auto& row : readme) {
        EXPECT_TRUE(row.first.rfind("QND_UPDATE_", 0) == 0 || row.first == "QND_FRAMEWORK_BUNDLE")
            << row.first << " is in the README but not in the settings table";
    }
}

// Hubs and services built in tests start from the structures' own defaults: they are the
// table's.
TEST(SettingsTable, TheOptionsStructuresStartFromTheTablesDefaults)
{
    const Settings defaults = Settings::FromSources("", {});
    const HubOptions hub;
    EXPECT_DOUBLE_EQ(hub.rateLimitSeconds, defaults.seconds("QND_RATE_LIMIT_SECONDS"));
    EXPECT_DOUBLE_EQ(hub.packetStallSeconds, defaults.seconds("QND_PACKET_STALL_SECONDS"));
    EXPECT_EQ(hub.clientQueueLimit, defaults.whole<std::size_t>("QND_CLIENT_QUEUE_LIMIT"));
    EXPECT_EQ(hub.hubQueueLimit, defaults.whole<std::size_t>("QND_HUB_QUEUE_LIMIT"));
    EXPECT_EQ(hub.maxClients, defaults.whole<std::size_t>("QND_MAX_CLIENTS"));
    EXPECT_EQ(hub.maxClientsPerUser, defaults.whole<std::size_t>("QND_MAX_CLIENTS_PER_USER"));
    EXPECT_EQ(hub.maxRemoteClients, defaults.whole<std::size_t>("QND_MAX_REMOTE_CLIENTS"));
    EXPECT_EQ(hub.userCommandsPerSecond, defaults.whole<unsigned>("QND_USER_COMMANDS_PER_SECOND"));
    EXPECT_EQ(hub.userPostsPerSecond, defaults.whole<unsigned>("QND_USER_POSTS_PER_SECOND"));
    EXPECT_EQ(hub.userPostBytesPerSecond, defaults.whole<std::size_t>("QND_USER_POST_BYTES_PER_SECOND"));
    EXPECT_EQ(hub.userQueueLimit, defaults.whole<std::size_t>("QND_USER_QUEUE_LIMIT"));
    EXPECT_EQ(hub.hostPrefixV6, defaults.whole<unsigned>("QND_HOST_PREFIX_V6"));
    EXPECT_EQ(hub.sitePrefixV6, defaults.whole<unsigned>("QND_SITE_PREFIX_V6"));

    const DaemonTimings timings;
    EXPECT_DOUBLE_EQ(timings.launchSettle, defaults.seconds("QND_LAUNCH_SETTLE"));
    EXPECT_DOUBLE_EQ(timings.launchLockWait, defaults.seconds("QND_LAUNCH_LOCK_WAIT"));
    EXPECT_DOUBLE_EQ(timings.launchVerify, defaults.seconds("QND_LAUNCH_VERIFY"));
    EXPECT_DOUBLE_EQ(timings.connectTimeout, defaults.seconds("QND_PLUGIN_CONNECT_TIMEOUT"));
    EXPECT_DOUBLE_EQ(timings.shutdownDeadline, defaults.seconds("QND_PLUGIN_STOP_TIMEOUT"));
    EXPECT_DOUBLE_EQ(timings.restartDelay, defaults.seconds("QND_RESTART_DELAY"));
    EXPECT_DOUBLE_EQ(timings.resumeDelay, defaults.seconds("QND_RESUME_DELAY"));
}

} // namespace
