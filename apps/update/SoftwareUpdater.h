#pragma once

// One update run: read the feed, find the newest release above the installed version,
// and for an install download it into a private folder, verify its signature with the
// configured public key before anything else touches it, and hand exactly that file
// to the installer.

#include "ReleaseFeed.h"
#include "UpdateHost.h"

#include <optional>
#include <ostream>
#include <string>

namespace QuenraUpdate {

class SoftwareUpdater
{
public:
    // Exit codes of a run.
    enum Result
    {
        kDone = 0, // done, or nothing newer
        kFailed = 1,
        kUsage = 2,
    };

    // `settings` give the CA file (QND_UPDATE_CA_FILE) and the installer (QND_UPDATE_INSTALLER).
    SoftwareUpdater(const UpdateHost& host, const QuenraDevice::Settings& settings, std::ostream& out,
                    std::ostream& err);

    // The feed address to use in place of the host's feed setting.
    void setFeedURL(std::optional<std::string> feedURL) { mFeedURL = std::move(feedURL); }
    // The address the next check reads: the one set, else the host's feed setting.
    std::optional<std::string> feedURL() const;

    // Reports the installed and newest versions (and the release notes when the host
    // says to show them); with `install`, also downloads, verifies and installs.
    Result checkForUpdates(bool install);

private:
    Result installRelease(const Release& release);
    Result fail(const std::string& why);

    const UpdateHost& mHost;
    const QuenraDevice::Settings& mSettings;
    std::ostream& mOut;
    std::ostream& mErr;
    std::optional<std::string> mFeedURL;
};

} // namespace QuenraUpdate
