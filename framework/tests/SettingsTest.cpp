#include "QuenraDevice/Hash.h"
#include "QuenraDevice/Settings.h"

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

TEST(Hash, IsFixedAcrossBuilds)
{
    // FNV-1a reference values: lock-file names on disk depend on them.
    EXPECT_EQ(QuenraDevice::HashBytes("", 0), 2166136261u);
    EXPECT_EQ(QuenraDevice::HashBytes("a", 1), 0xe40c292cu);
    EXPECT_EQ(QuenraDevice::HashText("foobar"), static_cast<std::int32_t>(0xbf9cf968u));
}
