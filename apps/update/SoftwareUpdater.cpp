/*
 * Runs one update check. checkForUpdates takes the feed address (the one set, else the host's),
 * fetches and parses the feed over https, reports the installed and newest versions, and with
 * install passes the newest release to installRelease. installRelease refuses a release unless a
 * key is configured and the release has a signature, a declared length within the cap and an https
 * address. It then downloads into a fresh DownloadFolder, verifies the signature and runs the
 * installer on that file. Every failure goes through fail, which writes one line to the error
 * stream and yields kFailed as the run's exit code.
 */
#include "SoftwareUpdater.h"

#include "DownloadFolder.h"
#include "HttpsDownload.h"
#include "ReleaseInstaller.h"
#include "ReleaseSignature.h"
#include "ReleaseVersion.h"

#include "QuenraDevice/Settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QuenraUpdate {

namespace {

// Larger packages than this are refused whatever the feed declares: the signature
// check reads the whole package into memory.
constexpr uint64_t kMaxPackageBytes = 256ull * 1024 * 1024;

} // namespace

SoftwareUpdater::SoftwareUpdater(const UpdateHost& host, const QuenraDevice::Settings& settings,
                                 std::ostream& out, std::ostream& err)
    : mHost(host), mSettings(settings), mOut(out), mErr(err)
{
}

// An address given through setFeedURL wins even over a host value; with neither, the result is
// none and checkForUpdates fails.
std::optional<std::string> SoftwareUpdater::feedURL() const
{
    return mFeedURL ? mFeedURL : mHost.infoValueForKey(QuenraDevice::kUpdateFeedUrl.name);
}

SoftwareUpdater::Result SoftwareUpdater::fail(const std::string& why)
{
    mErr << "[SoftwareUpdater] - " << why << "\n";
    return kFailed;
}

SoftwareUpdater::Result SoftwareUpdater::checkForUpdates(bool install)
{
    const std::optional<std::string> feed = feedURL();
    if (!feed)
        return fail("no feed address: set QND_UPDATE_FEED_URL");
    // Whoever sets the address, the feed decides what is downloaded: https only.
    if (!HttpsDownload::IsHttpsUrl(*feed))
        return fail("the feed address is not an https address: " + *feed);
    const std::string installed = mHost.version();
    // An empty installed version means nothing is installed, so any release in the feed can be
    // newest; a non-empty one must be dotted for the comparison to hold.
    if (!installed.empty() && !IsDottedVersion(installed))
        return fail("the installed version \"" + installed + "\" is not a dotted version");

    std::string text;
    std::string problem;
    std::vector<Release> releases;
    // The download and the parse share problem, and whichever fails first leaves its message
    // there; a failed download skips the parse.
    if (!HttpsDownload(mSettings.value(QuenraDevice::kUpdateCaFile))
             .fetchToMemory(*feed, ReleaseFeed::kMaxFeedBytes, text, problem) ||
        !ReleaseFeed::Parse(text, releases, problem))
        return fail(problem);

    mOut << "installed version: " << (installed.empty() ? "none" : mHost.displayVersion()) << "\n";
    // Newest gives none when no release is above installed, and the run ends as kDone, not as a
    // failure.
    const std::optional<Release> newest = ReleaseFeed::Newest(releases, installed);
    if (!newest) {
        mOut << "no newer version\n";
        return kDone;
    }
    mOut << "newest version: " << newest->displayVersion() << "\n";
    if (mHost.boolInfoValueForKey(QuenraDevice::kUpdateShowReleaseNotes.name) && !newest->notes.empty())
        mOut << "release notes:\n" << newest->notes << "\n";
    return install ? installRelease(*newest) : kDone;
}

SoftwareUpdater::Result SoftwareUpdater::installRelease(const Release& release)
{
    // Nothing is downloaded that could not be verified.
    const std::string publicKey =
        mHost.infoValueForKey(QuenraDevice::kUpdatePublicKeyFile.name).value_or(std::string());
    if (publicKey.empty())
        return fail("no public key is configured (QND_UPDATE_PUBLIC_KEY_FILE): nothing is installed");
    if (release.signature.empty())
        return fail("release " + release.displayVersion() + " has no signature: nothing is installed");
    if (!release.length)
        return fail("release " + release.displayVersion() + " declares no length: nothing is installed");
    // The cap is 268435456 bytes, so a release declaring 300000000 is refused here, before any
    // folder is made.
    if (*release.length > kMaxPackageBytes)
        return fail("release " + release.displayVersion() + " is larger than " +
                    std::to_string(kMaxPackageBytes) + " bytes: nothing is installed");
    if (!HttpsDownload::IsHttpsUrl(release.url))
        return fail("release " + release.displayVersion() + " is not on an https address: " + release.url);

    std::string problem;
    // The folder is held by a unique_ptr, so it is destroyed on every return below, failures
    // included.
    const std::unique_ptr<DownloadFolder> folder = DownloadFolder::Create(problem);
    if (!folder)
        return fail(problem);
    const std::string package = folder->packagePath();
    {
        // O_EXCL and O_NOFOLLOW refuse a file or symbolic link already at the path, and O_CLOEXEC
        // keeps the descriptor out of the installer process.
        const int fd = open(package.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return fail("cannot create " + package + ": " + std::strerror(errno));
        const bool fetched = HttpsDownload(mSettings.value(QuenraDevice::kUpdateCaFile))
                                 .fetchToFile(release.url, *release.length, fd, problem);
        // The descriptor is closed before either result is checked, so it is released on every
        // path; a failed close also stops the install.
        const bool closed = close(fd) == 0;
        if (!fetched)
            return fail(problem + ": nothing is installed");
        if (!closed)
            return fail("cannot write " + package + ": nothing is installed");
    }
    if (!ReleaseSignature::Verify(package, *release.length, release.signature, publicKey, problem))
        return fail(problem + ": nothing is installed");
    // A stop request that arrives during verification is honoured here, before the installer
    // starts.
    if (HttpsDownload::sInterrupted)
        return fail("stopped: nothing is installed");
    mOut << "verified " << release.displayVersion() << "; installing " << package << "\n";
    mOut.flush();

    const std::string installer = mSettings.value(QuenraDevice::kUpdateInstaller);
    const int status = ReleaseInstaller::Install(installer, package, problem);
    // A negative status is Install's own failure, with its message in problem; a positive one is
    // the installer's exit status, so 3 gives "the installer ended with status 3".
    if (status < 0)
        return fail(problem);
    if (status != 0)
        return fail("the installer ended with status " + std::to_string(status));
    mOut << "installed " << release.displayVersion() << "\n";
    return kDone;
}

} // namespace QuenraUpdate
