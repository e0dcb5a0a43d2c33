/*
 * Runs one command-line invocation of the updater. run picks a mode from the single argument. The
 * check and print-config modes each build a fresh SoftwareUpdater from the shared host, settings
 * and streams, and a valid feed address from the environment overrides the updater's own before
 * use. Usage text goes to the error stream for bad arguments and to the output stream for --help.
 */
#include "QND_Software_UpdateAppDelegate.h"

#include "HttpsDownload.h"

#include <utf8.h>

#include <cstdlib>
#include <cstring>

namespace QuenraUpdate {

namespace {

const char* const kUsage =
    "usage: qnd-software-update --check | --install | --print-config | --help | --version\n"
    "  --check         show the installed and the newest version\n"
    "  --install       check, then download, verify and install the newest version\n"
    "  --print-config  show what the updater knows about the installed service\n"
    "exit status: 0 done (or nothing newer), 1 failed, 2 usage\n";

} // namespace

QND_Software_UpdateAppDelegate::QND_Software_UpdateAppDelegate(const UpdateHost& host,
                                                               const QuenraDevice::Settings& settings,
                                                               std::ostream& out, std::ostream& err)
    : mHost(host), mSettings(settings), mOut(out), mErr(err)
{
}

// Only valid UTF-8 that curl parses with a scheme and a host is kept; this check does not require
// https.
std::optional<std::string> QND_Software_UpdateAppDelegate::feedURL() const
{
    const char* value = std::getenv("QNSoftwareUpdateFeedURL");
    if (!value)
        return std::nullopt;
    const std::string text(value);
    if (!utf8::is_valid(text.begin(), text.end()) || !HttpsDownload::IsUrl(text))
        return std::nullopt;
    return text;
}

SoftwareUpdater::Result QND_Software_UpdateAppDelegate::checkForUpdates(bool install)
{
    SoftwareUpdater updater(mHost, mSettings, mOut, mErr);
    if (const auto feed = feedURL())
        updater.setFeedURL(feed);
    return updater.checkForUpdates(install);
}

SoftwareUpdater::Result QND_Software_UpdateAppDelegate::printConfig()
{
    // Unset values print as "(none)", so every line keeps its "name: value" form.
    const auto orNone = [](const std::optional<std::string>& value) { return value ? *value : "(none)"; };
    mOut << "name: " << mHost.name() << "\n";
    mOut << "version: " << mHost.version() << "\n";
    mOut << "display version: " << mHost.displayVersion() << "\n";
    mOut << "icon: " << orNone(mHost.iconFile()) << "\n";
    mOut << "background application: " << (mHost.isBackgroundApplication() ? "yes" : "no") << "\n";
    mOut << "CFBundleIdentifier: " << orNone(mHost.infoValueForKey("CFBundleIdentifier")) << "\n";
    for (const QuenraDevice::SettingEntry* setting : UpdateHost::UpdateSettings())
        mOut << setting->name << ": " << orNone(mHost.infoValueForKey(setting->name)) << "\n";
    // The updater is built and given the override exactly as in checkForUpdates, so the feed
    // printed is the one a check would use.
    SoftwareUpdater updater(mHost, mSettings, mOut, mErr);
    if (const auto feed = feedURL())
        updater.setFeedURL(feed);
    mOut << "feed in use: " << orNone(updater.feedURL()) << "\n";
    return SoftwareUpdater::kDone;
}

SoftwareUpdater::Result QND_Software_UpdateAppDelegate::run(int argc, const char* const* argv)
{
    // Exactly one argument after the program path is accepted; none, or more than one, is a usage
    // error.
    if (argc != 2) {
        mErr << kUsage;
        return SoftwareUpdater::kUsage;
    }
    const std::string mode = argv[1];
    if (mode == "--check")
        return checkForUpdates(false);
    if (mode == "--install")
        return checkForUpdates(true);
    if (mode == "--print-config")
        return printConfig();
    if (mode == "--help" || mode == "-h") {
        mOut << kUsage;
        return SoftwareUpdater::kDone;
    }
    if (mode == "--version") {
        mOut << "qnd-software-update " << QND_VERSION << "\n";
        return SoftwareUpdater::kDone;
    }
    mErr << kUsage;
    return SoftwareUpdater::kUsage;
}

} // namespace QuenraUpdate
