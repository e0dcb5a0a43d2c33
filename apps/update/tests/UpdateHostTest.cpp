/*
 * Tests how UpdateHost combines a framework bundle's Info.plist with Settings, and how
 * QND_Software_UpdateAppDelegate chooses and checks its feed address. The host tests build a
 * bundle in a TempFolder with MakeFrameworkBundle, then ask the host for its name, versions, icon
 * and info keys. The delegate tests drive it through the QNSoftwareUpdateFeedURL environment
 * variable and read what it writes into string streams. That variable is process-wide, so each
 * delegate test sets or unsets it itself before making a delegate.
 */
#include "UpdateHost.h"
#include "QND_Software_UpdateAppDelegate.h"
#include "ServicesTestSupport.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <optional>
#include <sstream>

using namespace QuenraUpdate;
using QuenraDevice::Settings;

namespace {

// Holds ordinary keys and update keys alike, so the first test can show that update keys come only
// from the settings even when the framework has them.
const char* const kFrameworkInfo = R"(  <key>CFBundleIdentifier</key><string>com.quenra.QuenraDevice</string>
  <key>CFBundleVersion</key><string>1.2</string>
  <key>CFBundleIconFile</key><string>qnd</string>
  <key>QNDFlag</key><true/>
  <key>QNDCount</key><integer>42</integer>
  <key>QND_UPDATE_FEED_URL</key><string>https://framework.example/feed.xml</string>
  <key>QND_UPDATE_AUTOMATIC</key><true/>
  <key>QND_UPDATE_CHECK_INTERVAL</key><integer>60</integer>
)";

// Sets three update keys; QND_UPDATE_AUTOMATIC and QND_UPDATE_CHECK_INTERVAL are left out on
// purpose, so the framework's values for those keys must not show through.
Settings updateSettings()
{
    return Settings::FromSources("", {{"QND_UPDATE_FEED_URL", "https://settings.example/feed.xml"},
                                      {"QND_UPDATE_SHOW_RELEASE_NOTES", "on"},
                                      {"QND_UPDATE_PUBLIC_KEY_FILE", "/etc/qnd/release.pub"}});
}

} // namespace

TEST(UpdateHost, UpdateSettingsComeFromTheSettingsAndEverythingElseFromTheFramework)
{
    QuenraDeviceTest::TempFolder folder;
    const std::string bundle = folder.path() + "/QuenraDevice.framework";
    QuenraUpdateTest::MakeFrameworkBundle(bundle, kFrameworkInfo);
    QuenraUpdateTest::WriteFile(bundle + "/Contents/Resources/qnd.icns", "icon");
    const UpdateHost host(bundle, updateSettings());

    // A missing framework gives the same name, so the name does not come from the plist.
    EXPECT_EQ(host.name(), "Quenra Device Services");
    EXPECT_EQ(host.version(), "1.2");
    // With no CFBundleShortVersionString, the display version falls back to CFBundleVersion; the
    // next test shows the short string winning when present.
    EXPECT_EQ(host.displayVersion(), "1.2") << "only CFBundleVersion: the version is shown";
    // CFBundleIconFile "qnd" has no extension, and the host finds qnd.icns under
    // Contents/Resources.
    EXPECT_EQ(host.iconFile(), bundle + "/Contents/Resources/qnd.icns");
    EXPECT_FALSE(host.isBackgroundApplication());

    struct Case
    {
        const char* key;
        std::optional<std::string> value;
        bool boolean;
    };
    // boolInfoValueForKey is true for the plist's <true/>, for integer 42 and for the setting
    // "on", and false for identifier, URL and path strings. An absent key gives nullopt and false.
    const Case cases[] = {
        {"CFBundleIdentifier", "com.quenra.QuenraDevice", false},
        {"QNDFlag", "true", true},
        {"QNDCount", "42", true},
        {"QNDMissing", std::nullopt, false},
        // The framework's keys of the same names are not asked.
        {"QND_UPDATE_FEED_URL", "https://settings.example/feed.xml", false},
        {"QND_UPDATE_SHOW_RELEASE_NOTES", "on", true},
        {"QND_UPDATE_AUTOMATIC", std::nullopt, false},
        {"QND_UPDATE_PUBLIC_KEY_FILE", "/etc/qnd/release.pub", false},
        {"QND_UPDATE_CHECK_INTERVAL", std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Streaming the key names the failing case.
        EXPECT_EQ(host.infoValueForKey(c.key), c.value) << c.key;
        EXPECT_EQ(host.boolInfoValueForKey(c.key), c.boolean) << c.key;
    }
}

TEST(UpdateHost, VersionsAndIconFallBackAndAMissingFrameworkAnswersNothing)
{
    QuenraDeviceTest::TempFolder folder;
    const std::string bundle = folder.path() + "/QuenraDevice.framework";
    QuenraUpdateTest::MakeFrameworkBundle(bundle,
                                          "<key>CFBundleVersion</key><string>7</string>\n"
                                          "<key>CFBundleShortVersionString</key><string>7 (2026)</string>\n"
                                          "<key>CFBundleIconFile</key><string>qnd.png</string>\n");
    QuenraUpdateTest::WriteFile(bundle + "/Contents/Resources/qnd.png", "icon");
    const UpdateHost host(bundle, updateSettings());
    EXPECT_EQ(host.displayVersion(), "7 (2026)");
    EXPECT_EQ(host.iconFile(), bundle + "/Contents/Resources/qnd.png");

    // With no bundle on disk, the versions are empty, there is no icon and no plist key is
    // answered, yet update keys still come from the settings.
    const UpdateHost missing(folder.path() + "/nothing.framework", updateSettings());
    EXPECT_EQ(missing.name(), "Quenra Device Services");
    EXPECT_EQ(missing.version(), "");
    EXPECT_EQ(missing.displayVersion(), "");
    EXPECT_FALSE(missing.iconFile());
    EXPECT_FALSE(missing.infoValueForKey("CFBundleIdentifier"));
    EXPECT_EQ(missing.infoValueForKey("QND_UPDATE_FEED_URL"), "https://settings.example/feed.xml");
}

TEST(QND_Software_UpdateAppDelegate, FeedUrlIsTheEnvironmentsWhenItIsAUrlElseTheFeedSetting)
{
    struct Case
    {
        const char* what;
        std::optional<std::string> environment;
        std::optional<std::string> delegateFeed;
        std::string usedFeed;
    };
    const std::string setting = "https://settings.example/feed.xml";
    const std::vector<Case> cases = {
        {"unset", std::nullopt, std::nullopt, setting},
        {"empty", std::string(), std::nullopt, setting},
        {"not UTF-8", std::string("https://a.example/\xff\xfe"), std::nullopt, setting},
        {"not a URL", std::string("not a url"), std::nullopt, setting},
        {"no host", std::string("https://"), std::nullopt, setting},
        {"https", std::string("https://env.example/feed.xml"), "https://env.example/feed.xml",
         "https://env.example/feed.xml"},
        // A URL, so it is taken; the check then refuses it.
        {"http", std::string("http://env.example/feed.xml"), "http://env.example/feed.xml",
         "http://env.example/feed.xml"},
    };
    const Settings settings = updateSettings();
    const UpdateHost host("/nonexistent/QuenraDevice.framework", settings);
    // Each case sets the variable before making a fresh delegate and fresh streams, so no earlier
    // case's value or output carries over.
    for (const Case& c : cases) {
        if (c.environment)
            setenv("QNSoftwareUpdateFeedURL", c.environment->c_str(), 1);
        else
            unsetenv("QNSoftwareUpdateFeedURL");
        std::ostringstream out;
        std::ostringstream err;
        QND_Software_UpdateAppDelegate delegate(host, settings, out, err);
        // feedURL() is empty unless the variable holds a UTF-8 URL with a host; printConfig then
        // reports the setting's feed as the one in use.
        EXPECT_EQ(delegate.feedURL(), c.delegateFeed) << c.what;
        delegate.printConfig();
        EXPECT_NE(out.str().find("feed in use: " + c.usedFeed + "\n"), std::string::npos)
            << c.what << out.str();
    }
    // Leaves the variable unset for later tests in the same process.
    unsetenv("QNSoftwareUpdateFeedURL");
}

TEST(QND_Software_UpdateAppDelegate, AFeedThatIsNotHttpsIsRefusedBeforeAnythingIsFetched)
{
    // With the variable unset, the feed under test is the one in the settings.
    unsetenv("QNSoftwareUpdateFeedURL");
    for (const char* feed :
         {"http://127.0.0.1:1/feed.xml", "ftp://127.0.0.1/feed.xml", "file:///tmp/feed.xml"}) {
        const Settings settings = Settings::FromSources("", {{"QND_UPDATE_FEED_URL", feed}});
        const UpdateHost host("/nonexistent/QuenraDevice.framework", settings);
        std::ostringstream out;
        std::ostringstream err;
        QND_Software_UpdateAppDelegate delegate(host, settings, out, err);
        // Each non-https scheme gives kFailed and writes its refusal to err.
        EXPECT_EQ(delegate.checkForUpdates(true), SoftwareUpdater::kFailed) << feed;
        EXPECT_NE(err.str().find("not an https address"), std::string::npos) << feed << ": " << err.str();
    }
    // Settings with no keys have no feed at all, so even checkForUpdates(false) fails with "no
    // feed address".
    const Settings none = Settings::FromSources("", {});
    const UpdateHost host("/nonexistent/QuenraDevice.framework", none);
    std::ostringstream out;
    std::ostringstream err;
    QND_Software_UpdateAppDelegate delegate(host, none, out, err);
    EXPECT_EQ(delegate.checkForUpdates(false), SoftwareUpdater::kFailed);
    EXPECT_NE(err.str().find("no feed address"), std::string::npos) << err.str();
}
