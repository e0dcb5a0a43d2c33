#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using QuenraDevice::Settings;

TEST(Settings, DefaultsConfigFileAndEnvironmentInRisingOrder)
{
    const Settings defaults = Settings::FromSources("", {});
    EXPECT_EQ(defaults.hubPort(), 5454);
    EXPECT_DOUBLE_EQ(defaults.startDelay(), 5.0);
    EXPECT_FALSE(defaults.advertise());
    EXPECT_EQ(defaults.lockDir(), "/run/qnd/locks");
    EXPECT_TRUE(defaults.usbSimSocket().empty());

    const Settings fromFile =
        Settings::FromSources("# comment\nQND_HUB_PORT = 6000\nQND_START_DELAY=0.5\nOTHER=1\n", {});
    EXPECT_EQ(fromFile.hubPort(), 6000);
    EXPECT_DOUBLE_EQ(fromFile.startDelay(), 0.5);
    // A line that sets no QND_ name is no setting: it is only warned of.
    EXPECT_EQ(fromFile.warnings().size(), 1u);

    const Settings fromEnv = Settings::FromSources("QND_HUB_PORT=6000\n", {{"QND_HUB_PORT", "7000"}});
    EXPECT_EQ(fromEnv.hubPort(), 7000);
}

// An empty variable is an unset one: the config file's value holds, else the default.
TEST(Settings, AnEmptyVariableLeavesTheConfigFilesValue)
{
    EXPECT_EQ(Settings::FromSources("QND_HUB_PORT=6000\n", {{"QND_HUB_PORT", ""}}).hubPort(), 6000);
    EXPECT_EQ(Settings::FromSources("", {{"QND_HUB_PORT", ""}}).hubPort(), 5454);
    EXPECT_EQ(Settings::FromSources("QND_USB_SIM=/file.sock\n", {{"QND_USB_SIM", ""}}).usbSimSocket(),
              "/file.sock");
    EXPECT_FALSE(
        Settings::FromSources("QND_LOG_LEVEL=\n", {{"QND_LOG_LEVEL", ""}}).isSet(QuenraDevice::kLogLevel));
}

// What no program reads is said, naming the line or the variable; what some program of the
// system reads, or its scripts and tests set around the programs, is not.
TEST(Settings, NamesNothingReadsAndUnreadableLinesAreWarnedOf)
{
    struct Case
    {
        const char* config;
        std::map<std::string, std::string> env;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"# comment\n\nQND_HUB_PORT=6000\nQND_UPDATE_FEED_URL=https://x\nQND_CONFIG=/etc/other.conf\n",
         {{"QND_LOG_LEVEL", "debug"},
          {"QND_CONFIG", "/tmp/q.conf"},
          {"QND_LOCK_FDS", "3,4"},
          {"QND_DEVICE_LOCK", "5"},
          {"QND_LAUNCH_REPORT_FD", "6"},
          {"QND_SKIP_TSAN", "1"},
          {"QND_SKIP_FUZZ", "1"},
          {"QND_SKIP_RELEASE", "1"},
          {"QND_FUZZ_SECONDS", "5"},
          {"QND_TEST_BUILD_DIR", "/b"},
          {"QND_USER_COMMANDS_WAITING", "4"},
          {"QND_USB_SIM", ""}},
         {}},
        {"", {{"QND_HUB_PROT", "6000"}}, {"QND_HUB_PROT in the environment is no setting and is not read"}},
        {"QND_HUB_PORT=6000\n  QND_LOG_LEVL = debug \nbogus line\nOTHER=1\n=x\n",
         {},
         {"line 2 of F sets QND_LOG_LEVL, which is no setting: \"QND_LOG_LEVL = debug\" is not read",
          "line 3 of F is no QND_NAME=value setting and is not read: \"bogus line\"",
          "line 4 of F is no QND_NAME=value setting and is not read: \"OTHER=1\"",
          "line 5 of F is no QND_NAME=value setting and is not read: \"=x\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const Settings settings = Settings::FromSources(c.config, c.env, "F");
        EXPECT_EQ(settings.warnings(), c.warnings);
    }
    // A line nothing reads takes nothing from the lines that are read.
    EXPECT_EQ(Settings::FromSources("bogus\nQND_HUB_PORT=6000\n", {}).hubPort(), 6000);
}

TEST(Settings, BadValuesFallBackToDefaults)
{
    const Settings bad = Settings::FromSources("", {{"QND_HUB_PORT", "70000"},
                                                    {"QND_START_DELAY", "soon"},
                                                    {"QND_ADVERTISE", "maybe"},
                                                    {"QND_PLUGIN_PATH", "/a::/b:"}});
    EXPECT_EQ(bad.hubPort(), 5454);
    EXPECT_DOUBLE_EQ(bad.startDelay(), 5.0);
    EXPECT_FALSE(bad.advertise());
    EXPECT_EQ(bad.pluginPath(), (std::vector<std::string>{"/a", "/b"}));
}

// The one check every process makes of the hub's address before it looks for the hub.
TEST(Settings, AHubPortThatIsNoPortIsNamedWithItsValue)
{
    const std::pair<const char*, const char*> cases[] = {
        {"5454", ""},
        {"1", ""},
        {"65535", ""},
        {"", ""}, // empty reads as unset: the default
        {"abc", "QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)"},
        {"99999", "QND_HUB_PORT=\"99999\" is not a port number (1 to 65535)"},
        {"0", "QND_HUB_PORT=\"0\" is not a port number (1 to 65535)"},
        {"-1", "QND_HUB_PORT=\"-1\" is not a port number (1 to 65535)"},
        {"5454x", "QND_HUB_PORT=\"5454x\" is not a port number (1 to 65535)"},
        {"4294972750", "QND_HUB_PORT=\"4294972750\" is not a port number (1 to 65535)"},
    };
    for (const auto& [value, problem] : cases) {
        SCOPED_TRACE(value);
        const std::vector<std::string> problems =
            Settings::FromSources("", {{"QND_HUB_PORT", value}}).hubSettingProblems();
        EXPECT_EQ(problems, *problem ? std::vector<std::string>{problem} : std::vector<std::string>{});
    }
    // From the config file the same.
    EXPECT_EQ(Settings::FromSources("QND_HUB_PORT=http\n", {}).hubSettingProblems().size(), 1u);
}

// Each setting's check, from its table entry: the values at its range's ends pass, those
// past them and those of another kind are refused with the setting named, and a refused
// value reads as the default.
TEST(Settings, EveryTableEntryRefusesWhatIsNoValueOfItsKind)
{
    using QuenraDevice::SettingKind;
    const auto number = [](double value) {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        text << std::setprecision(17) << value;
        return text.str();
    };
    const auto whole = [](double value) {
        return value >= 9.2e18 ? std::to_string(std::numeric_limits<std::int64_t>::max())
                               : std::to_string(static_cast<std::int64_t>(value));
    };
    for (const QuenraDevice::SettingEntry& entry : Settings::Table()) {
        SCOPED_TRACE(entry.name);
        std::vector<std::string> good;
        std::vector<std::string> bad;
        switch (entry.kind) {
        case SettingKind::Text:
            good = {"/any/text", "x y"};
            break;
        case SettingKind::Whole:
            good = {whole(entry.least), whole(entry.most)};
            bad = {"abc", "1.5", "12x", " 12", whole(entry.least - 1)};
            if (entry.most < 1e15)
                bad.push_back(whole(entry.most + 1));
            break;
        case SettingKind::Seconds:
            good = {number(entry.least + 0.5), number(entry.most)};
            bad = {"abc",
                   "inf",
                   "nan",
                   "1,5",
                   number(entry.most * 2),
                   number(entry.aboveLeast ? entry.least : entry.least - 0.5)};
            break;
        case SettingKind::Switch:
            good = {"on", "OFF", "1", "no", "True"};
            bad = {"maybe", "yesno", "2"};
            break;
        case SettingKind::LogLevel:
            good = {"trace", "Debug", "WARNING", "error", "0", "4"};
            bad = {"loud", "5", "info!"};
            break;
        }
        const Settings defaults = Settings::FromSources("", {});
        EXPECT_EQ(defaults.problemOf(entry), "") << "the default is no value of its kind";
        EXPECT_EQ(defaults.text(entry), entry.byDefault);
        for (const std::string& value : good) {
            const Settings settings = Settings::FromSources("", {{entry.name, value}});
            EXPECT_EQ(settings.problemOf(entry), "") << value;
            EXPECT_EQ(settings.text(entry), value);
        }
        for (const std::string& value : bad) {
            const Settings settings = Settings::FromSources("", {{entry.name, value}});
            EXPECT_EQ(settings.problemOf(entry),
                      std::string(entry.name) + "=\"" + value + "\" is not " + entry.what);
            EXPECT_EQ(settings.daemonSettingProblems(), std::vector<std::string>{settings.problemOf(entry)});
            EXPECT_EQ(settings.text(entry), entry.byDefault) << value;
        }
    }
}

// Each key reads as its own type, from the value set when it passes, else from the default.
// (A key that is not in the table, or read as another type, does not compile.)
TEST(Settings, TypedReadersGiveTheTablesValues)
{
    const Settings settings = Settings::FromSources("QND_LOG_LEVEL=warn\nQND_ADVERTISE=yes\n",
                                                    {{"QND_LAUNCH_SETTLE", "0.25"},
                                                     {"QND_HOST_PREFIX_V6", "48"},
                                                     {"QND_CENTER_RECONNECT", "0"},
                                                     {"QND_USER_POST_BYTES_PER_SECOND", "9007199254740993"},
                                                     {"QND_NOTIFIER", "/bin/notify"}});
    EXPECT_EQ(settings.logLevel(), 3);
    EXPECT_EQ(settings.value(QuenraDevice::kLogLevel), 3);
    EXPECT_TRUE(settings.value(QuenraDevice::kAdvertise));
    EXPECT_DOUBLE_EQ(settings.value(QuenraDevice::kLaunchSettle), 0.25);
    EXPECT_EQ(settings.value(QuenraDevice::kHostPrefixV6), 48u);
    // Past what a double holds exactly: read as the whole number it is.
    EXPECT_EQ(settings.value(QuenraDevice::kUserPostBytesPerSecond), std::size_t{9007199254740993u});
    EXPECT_EQ(settings.value(QuenraDevice::kNotifier), "/bin/notify");
    // Refused (0 is no reconnect delay): the default.
    EXPECT_DOUBLE_EQ(settings.value(QuenraDevice::kCenterReconnect), 1.0);
    EXPECT_EQ(Settings::FromSources("", {}).logLevel(), 2);
}

// What an options structure starts from is the value a process with no settings reads.
TEST(Settings, EachKeysDefaultIsWhatNoSettingsRead)
{
    const Settings none = Settings::FromSources("", {});
    EXPECT_EQ(Settings::DefaultOf(QuenraDevice::kHubPort), 5454);
    EXPECT_EQ(Settings::DefaultOf(QuenraDevice::kLogLevel), 2);
    EXPECT_FALSE(Settings::DefaultOf(QuenraDevice::kAdvertise));
    EXPECT_EQ(Settings::DefaultOf(QuenraDevice::kHubQueueLimit), none.value(QuenraDevice::kHubQueueLimit));
    EXPECT_EQ(Settings::DefaultOf(QuenraDevice::kHubQueueLimit), std::size_t{1} << 30);
    EXPECT_DOUBLE_EQ(Settings::DefaultOf(QuenraDevice::kPluginStopTimeout), 10.0);
    EXPECT_EQ(Settings::DefaultOf(QuenraDevice::kLockDir), none.lockDir());
}

TEST(Hash, IsFixedAcrossBuilds)
{
    // FNV-1a reference values: lock-file names on disk depend on them.
    EXPECT_EQ(QuenraDevice::HashBytes("", 0), 2166136261u);
    EXPECT_EQ(QuenraDevice::HashBytes("a", 1), 0xe40c292cu);
    EXPECT_EQ(QuenraDevice::HashText("foobar"), static_cast<std::int32_t>(0xbf9cf968u));
}
