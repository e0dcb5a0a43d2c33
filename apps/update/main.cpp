// qnd-software-update: checks for, downloads, verifies and installs new releases of
// the device service, one run per start.

#include "HttpsDownload.h"
#include "QND_Software_UpdateAppDelegate.h"
#include "UpdateHost.h"

#include "QuenraDevice/Settings.h"

#include <curl/curl.h>

#include <signal.h>

#include <iostream>

namespace {

// A stop request ends the transfer under way; the run then returns normally, so that
// the download folder goes with it.
void __stopRequested(int)
{
    QuenraUpdate::HttpsDownload::sInterrupted = true;
}

} // namespace

int main(int argc, char** argv)
{
    struct sigaction action = {};
    action.sa_handler = __stopRequested;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << "[SoftwareUpdater] - cannot start libcurl\n";
        return QuenraUpdate::SoftwareUpdater::kFailed;
    }
    int result = 0;
    {
        const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
        const QuenraUpdate::UpdateHost host(QuenraUpdate::UpdateHost::FrameworkBundlePath(settings),
                                            settings);
        QuenraUpdate::QND_Software_UpdateAppDelegate delegate(host, settings, std::cout, std::cerr);
        result = delegate.run(argc, argv);
    }
    curl_global_cleanup();
    return result;
}
