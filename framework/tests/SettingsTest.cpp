#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Hash.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(fromFile.getString("OTHER", "none"), "none");

    const Settings fromEnv = Settings::FromSources("QND_HUB_PORT=6000\n", {{"QND_HUB_PORT", "7000"}});
    EXPECT_EQ(fromEnv.hubPort(), 7000);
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

TEST(Hash, IsFixedAcrossBuilds)
{
    // FNV-1a reference values: lock-file names on disk depend on them.
    EXPECT_EQ(QuenraDevice::HashBytes("", 0), 2166136261u);
    EXPECT_EQ(QuenraDevice::HashBytes("a", 1), 0xe40c292cu);
    EXPECT_EQ(QuenraDevice::HashText("foobar"), static_cast<std::int32_t>(0xbf9cf968u));
}
