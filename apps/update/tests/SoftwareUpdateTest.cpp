/*
 * End-to-end tests of the qnd-software-update program. Each test builds a private folder holding
 * keys made by openssl, a local https server, a framework bundle at version 0.1 and a shell
 * installer that records its arguments and the file it received. The test then runs the built
 * program with a controlled environment. runUpdater builds that environment and feedOf writes a
 * one-release feed. expectNothingInstalled serves each case's feed and checks the exit code, the
 * output, that no installer ran and that no download was left behind.
 */
#include "ProgramRun.h"
#include "ServicesTestSupport.h"
#include "TestHttpsServer.h"
#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

using QuenraUpdateTest::TestHttpsServer;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The defaults describe release 0.2. An unset length or signature leaves that element out, which
// is how the no-length and no-signature cases are made.
struct FeedItem
{
    std::string version = "0.2";
    std::string url;
    std::optional<uint64_t> length;
    std::optional<std::string> signature;
};

std::string feedOf(const FeedItem& item)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<releases>\n  <release>\n";
    xml += "    <version>" + item.version + "</version>\n    <url>" + item.url + "</url>\n";
    if (item.length)
        xml += "    <length>" + std::to_string(*item.length) + "</length>\n";
    if (item.signature)
        xml += "    <signature>" + *item.signature + "</signature>\n";
    // The notes carry an escaped ampersand, so the check run can show that entities are decoded.
    xml += "    <notes>Better &amp; faster.</notes>\n  </release>\n</releases>\n";
    return xml;
}

// The installed service at 0.1, a release 0.2 signed with the project's key on a local
// https server, and an installer that records what it was given.
class SoftwareUpdate : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(mFolder.path().empty());
        mKeys = mFolder.path() + "/keys";
        ASSERT_EQ(mkdir(mKeys.c_str(), 0700), 0);
        if (access("/usr/bin/openssl", X_OK) != 0)
            GTEST_SKIP() << "the openssl program is not installed (scripts/setup installs it)";
        ASSERT_TRUE(QuenraUpdateTest::MakeServerCertificate(mKeys));
        // The release key signs the good package, and its public half is the one configured; the
        // other key signs the wrong-key case.
        ASSERT_TRUE(QuenraUpdateTest::MakeSigningKey(mKeys + "/release"));
        ASSERT_TRUE(QuenraUpdateTest::MakeSigningKey(mKeys + "/other"));
        mServer = std::make_unique<TestHttpsServer>(mKeys + "/server.pem", mKeys + "/server.key");
        ASSERT_TRUE(mServer->ready());

        mBundle = mFolder.path() + "/QuenraDevice.framework";
        QuenraUpdateTest::MakeFrameworkBundle(mBundle, "<key>CFBundleVersion</key><string>0.1</string>\n");
        mRecord = mFolder.path() + "/record";
        ASSERT_EQ(mkdir(mRecord.c_str(), 0700), 0);
        mInstaller = mFolder.path() + "/fake-installer";
        // The script writes $0 and each argument on its own line to record/argv, takes the last
        // argument as the package and copies it to record/installed. It then exits with
        // QND_TEST_INSTALLER_EXIT, or 0 when that is unset.
        QuenraUpdateTest::WriteFile(mInstaller, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + mRecord +
                                                    "/argv'\nfor last; do :; done\ncat \"$last\" > '" +
                                                    mRecord +
                                                    "/installed'\nexit ${QND_TEST_INSTALLER_EXIT:-0}\n");
        ASSERT_EQ(chmod(mInstaller.c_str(), 0755), 0);
        // Downloads go below a folder whose name a shell would trip over.
        mDownloads = mFolder.path() + "/it's a \"download\" place";
        ASSERT_EQ(mkdir(mDownloads.c_str(), 0700), 0);

        // The package is one header line plus 5000 'x' bytes; goodItem declares its exact size as
        // the length.
        mPackage = "!<arch>\nfake package of release 0.2\n" + std::string(5000, 'x');
        mServer->serve("/release.deb", {200, mPackage, ""});
    }

    FeedItem goodItem() const
    {
        FeedItem item;
        item.url = mServer->url("/release.deb");
        item.length = mPackage.size();
        // The signature covers exactly the bytes served at /release.deb, made with the key whose
        // public half runUpdater configures.
        item.signature = QuenraUpdateTest::SignBase64(mPackage, mKeys + "/release.key");
        return item;
    }

    // Runs the updater with `mode`; `changes` add, replace or (nullopt) remove settings.
    QuenraAppsTest::ProgramRun
    runUpdater(const std::string& mode, const std::map<std::string, std::optional<std::string>>& changes = {})
    {
        // QND_CONFIG names a file the test never creates, and TMPDIR points at mDownloads, where
        // the tests expect the download folder. The installer setting carries an extra --yes that
        // must reach the script as its own argument.
        std::map<std::string, std::optional<std::string>> environment = {
            {"PATH", "/usr/bin:/bin"},
            {"QND_CONFIG", mFolder.path() + "/no.conf"},
            {"QND_LOG_DIR", mFolder.path()},
            {"QND_FRAMEWORK_BUNDLE", mBundle},
            {"QND_UPDATE_CA_FILE", mKeys + "/ca.pem"},
            {"QND_UPDATE_PUBLIC_KEY_FILE", mKeys + "/release.pub"},
            {"QND_UPDATE_SHOW_RELEASE_NOTES", "yes"},
            {"QND_UPDATE_INSTALLER", mInstaller + " --yes"},
            {"QNSoftwareUpdateFeedURL", mServer->url("/feed.xml")},
            {"TMPDIR", mDownloads},
        };
        // A nullopt change drops the variable entirely; this is how the no-key and
        // untrusted-server cases unset a setting.
        for (const auto& [name, value] : changes)
            environment[name] = value;
        std::vector<std::string> entries;
        for (const auto& [name, value] : environment) {
            if (value)
                entries.push_back(name + "=" + *value);
        }
        return QuenraAppsTest::RunProgram({QND_UPDATE_PATH, mode}, entries);
    }

    bool downloadsEmpty() const { return std::filesystem::is_empty(mDownloads); }

    struct Case
    {
        const char* what;
        FeedItem item;
        std::map<std::string, std::optional<std::string>> settings;
        int exitCode;
        const char* says;
    };

    // The good release with one change.
    template <class Change> FeedItem goodItemWith(Change change) const
    {
        FeedItem item = goodItem();
        change(item);
        return item;
    }

    // Each case's install ends as told, runs no installer and leaves no download behind.
    void expectNothingInstalled(const std::vector<Case>& cases)
    {
        for (const Case& c : cases) {
            // The same feed path is served again for each case, so the cases run one after another
            // against one server.
            mServer->serve("/feed.xml", {200, feedOf(c.item), ""});
            const auto run = runUpdater("--install", c.settings);
            EXPECT_EQ(run.exitCode, c.exitCode) << c.what << ": " << run.output;
            EXPECT_TRUE(contains(run.output, c.says)) << c.what << ": " << run.output;
            // The record folder is never cleared, so a missing argv file also shows that no
            // earlier case started the installer.
            EXPECT_FALSE(std::filesystem::exists(mRecord + "/argv")) << c.what << ": the installer ran";
            EXPECT_TRUE(downloadsEmpty()) << c.what << ": the download folder stayed";
        }
    }

    QuenraDeviceTest::TempFolder mFolder;
    std::string mKeys;
    std::unique_ptr<TestHttpsServer> mServer;
    std::string mBundle;
    std::string mRecord;
    std::string mInstaller;
    std::string mDownloads;
    std::string mPackage;
};

} // namespace

TEST_F(SoftwareUpdate, AGoodReleaseInstallsExactlyTheVerifiedFile)
{
    mServer->serve("/feed.xml", {200, feedOf(goodItem()), ""});

    // A check must report the versions and show the notes, yet fetch nothing: the package's
    // request count stays 0.
    const auto check = runUpdater("--check");
    EXPECT_EQ(check.exitCode, 0) << check.output;
    EXPECT_TRUE(contains(check.output, "installed version: 0.1\nnewest version: 0.2\n")) << check.output;
    EXPECT_TRUE(contains(check.output, "release notes:\nBetter & faster.\n")) << check.output;
    EXPECT_EQ(mServer->requests("/release.deb"), 0u) << "a check downloads nothing";

    const auto install = runUpdater("--install");
    ASSERT_EQ(install.exitCode, 0) << install.output;
    std::istringstream argv(readFile(mRecord + "/argv"));
    std::vector<std::string> words;
    for (std::string line; std::getline(argv, line);)
        words.push_back(line);
    // Three lines: the script's path, --yes, and the package path. The package path contains
    // blanks and quotes, so three words also show it reached the installer without being split.
    ASSERT_EQ(words.size(), 3u) << readFile(mRecord + "/argv");
    EXPECT_EQ(words[0], mInstaller);
    EXPECT_EQ(words[1], "--yes");
    // One argument: the absolute path of the verified file in a new private folder.
    EXPECT_EQ(words[2].rfind(mDownloads + "/qnd-update-", 0), 0u) << words[2];
    EXPECT_EQ(std::filesystem::path(words[2]).filename(), "QND Manager.deb");
    EXPECT_EQ(readFile(mRecord + "/installed"), mPackage);
    EXPECT_TRUE(downloadsEmpty()) << "the download folder goes when the run ends";

    // The installer's failure is the run's failure.
    const auto failing = runUpdater("--install", {{"QND_TEST_INSTALLER_EXIT", "3"}});
    EXPECT_EQ(failing.exitCode, 1);
    EXPECT_TRUE(contains(failing.output, "the installer ended with status 3")) << failing.output;
    EXPECT_TRUE(downloadsEmpty());
}

TEST_F(SoftwareUpdate, NothingIsInstalledThatIsNotTheSignedPackage)
{
    std::string flipped = mPackage;
    // Flipping the lowest bit of the middle byte keeps the length but changes the content, so only
    // the signature can catch it.
    flipped[flipped.size() / 2] ^= 0x01;
    mServer->serve("/flipped.deb", {200, flipped, ""});
    // short.deb is 10 bytes under the declared length, and long.deb is 4 bytes over it.
    mServer->serve("/short.deb", {200, mPackage.substr(0, mPackage.size() - 10), ""});
    mServer->serve("/long.deb", {200, mPackage + "tail", ""});

    // with builds each case from the good item with a single change.
    const auto with = [this](auto change) { return goodItemWith(change); };
    const std::vector<Case> cases = {
        {"bad signature",
         with([&](FeedItem& item) {
             item.signature = QuenraUpdateTest::SignBase64("other", mKeys + "/release.key");
         }),
         {},
         1,
         "signature does not match"},
        {"another key's signature",
         with([&](FeedItem& item) {
             item.signature = QuenraUpdateTest::SignBase64(mPackage, mKeys + "/other.key");
         }),
         {},
         1,
         "signature does not match"},
        {"one flipped byte",
         with([&](FeedItem& item) { item.url = mServer->url("/flipped.deb"); }),
         {},
         1,
         "signature does not match"},
        {"short download",
         with([&](FeedItem& item) { item.url = mServer->url("/short.deb"); }),
         {},
         1,
         "short download"},
        {"longer than declared",
         with([&](FeedItem& item) { item.url = mServer->url("/long.deb"); }),
         {},
         1,
         "larger than"},
        {"signature not base64",
         with([](FeedItem& item) { item.signature = "not base64!"; }),
         {},
         1,
         "no Ed25519 signature"},
        {"no signature", with([](FeedItem& item) { item.signature.reset(); }), {}, 1, "has no signature"},
        {"no length", with([](FeedItem& item) { item.length.reset(); }), {}, 1, "declares no length"},
    };
    expectNothingInstalled(cases);
}

TEST_F(SoftwareUpdate, NothingIsInstalledWithoutAKeyOrFromAnAddressThatIsNotHttps)
{
    // The redirect target is the same package on the plain http address, so only the change of
    // scheme is refused.
    mServer->serve("/moved.deb", {302, "", mServer->plainUrl("/release.deb")});
    const FeedItem good = goodItem();
    const auto with = [this](auto change) { return goodItemWith(change); };
    // Every case but the last is a refusal with exit 1. The last ends with 0 because 0.1.0 equals
    // the installed 0.1.
    const std::vector<Case> cases = {
        {"no key configured", good, {{"QND_UPDATE_PUBLIC_KEY_FILE", std::nullopt}}, 1, "no public key"},
        {"key file missing",
         good,
         {{"QND_UPDATE_PUBLIC_KEY_FILE", mKeys + "/none.pub"}},
         1,
         "cannot read the public key"},
        {"key that is no Ed25519 key",
         good,
         {{"QND_UPDATE_PUBLIC_KEY_FILE", mKeys + "/ca.pem"}},
         1,
         "no Ed25519 public key"},
        {"http feed",
         good,
         {{"QNSoftwareUpdateFeedURL", mServer->plainUrl("/feed.xml")}},
         1,
         "not an https address"},
        {"http package",
         with([&](FeedItem& item) { item.url = mServer->plainUrl("/release.deb"); }),
         {},
         1,
         "not on an https address"},
        {"https-to-http redirect",
         with([&](FeedItem& item) { item.url = mServer->url("/moved.deb"); }),
         {},
         1,
         "cannot fetch"},
        // The test's authority is not among the system's.
        {"untrusted server", good, {{"QND_UPDATE_CA_FILE", std::nullopt}}, 1, "cannot fetch"},
        {"nothing newer", with([](FeedItem& item) { item.version = "0.1.0"; }), {}, 0, "no newer version"},
    };
    expectNothingInstalled(cases);
    // The redirect was met, and refused: the http address is not even tried.
    EXPECT_EQ(mServer->requests("/moved.deb"), 1u);
}

TEST_F(SoftwareUpdate, UsageAndTheHostAnswers)
{
    // No mode, an unknown option, and two modes at once are all usage errors, with exit 2 and the
    // usage text.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{QND_UPDATE_PATH},
                                                      {QND_UPDATE_PATH, "--frobnicate"},
                                                      {QND_UPDATE_PATH, "--check", "--install"}}) {
        // These runs get only PATH, so the usage answer does not depend on any update setting.
        const auto run = QuenraAppsTest::RunProgram(arguments, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_TRUE(contains(run.output, "usage: qnd-software-update")) << run.output;
    }
    // QND_UPDATE_AUTOMATIC is unset, so it prints (none), and the bundle has no CFBundleIconFile,
    // so there is no icon.
    const auto config = runUpdater("--print-config", {{"QND_UPDATE_CHECK_INTERVAL", "3600"}});
    EXPECT_EQ(config.exitCode, 0) << config.output;
    for (const std::string& line : std::vector<std::string>{
             "name: Quenra Device Services\n", "version: 0.1\n", "display version: 0.1\n", "icon: (none)\n",
             "background application: no\n", "QND_UPDATE_CHECK_INTERVAL: 3600\n",
             "QND_UPDATE_AUTOMATIC: (none)\n", "feed in use: " + mServer->url("/feed.xml") + "\n"})
        EXPECT_TRUE(contains(config.output, line)) << line << config.output;
}
