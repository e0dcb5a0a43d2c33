#pragma once

// The update program's front: where the feed address comes from and what one run of
// `qnd-software-update` does. Each start is one run: check, install or print the host's
// answers, then exit.

#include "SoftwareUpdater.h"
#include "UpdateHost.h"

#include <optional>
#include <ostream>
#include <string>

namespace QuenraUpdate {

class QND_Software_UpdateAppDelegate
{
public:
    QND_Software_UpdateAppDelegate(const UpdateHost& host, const QuenraDevice::Settings& settings,
                                   std::ostream& out, std::ostream& err);

    // The environment variable QNSoftwareUpdateFeedURL as a URL: none when it is unset,
    // not UTF-8 or not a URL.
    std::optional<std::string> feedURL() const;

    // One check with the feed address from feedURL() when there is one (else the feed
    // setting); with `install`, installs the newest release too.
    SoftwareUpdater::Result checkForUpdates(bool install);

    // The host's answers, one "name: value" line each.
    SoftwareUpdater::Result printConfig();

    // Runs the program for its arguments (argument 0 is the program's path).
    SoftwareUpdater::Result run(int argc, const char* const* argv);

private:
    const UpdateHost& mHost;
    const QuenraDevice::Settings& mSettings;
    std::ostream& mOut;
    std::ostream& mErr;
};

} // namespace QuenraUpdate
