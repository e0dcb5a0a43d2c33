/*
 * Builds the daemon's shared services from the current settings: each timing is read from its
 * setting, the console user source is the default one, and the per-user waiting-command limit
 * comes from the settings. When a notifier program is named, showNotice becomes a callback that
 * finds the console user on each call and launches the notifier as that user with the given
 * arguments.
 */
#include "DaemonServices.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/UserLaunch.h"

#include <unistd.h>

// Each field read here replaces the default that DaemonTimings starts from.
DaemonTimings DaemonTimings::FromSettings()
{
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    DaemonTimings timings;
    timings.launchSettle = settings.value(QuenraDevice::kLaunchSettle);
    timings.launchLockWait = settings.value(QuenraDevice::kLaunchLockWait);
    timings.launchVerify = settings.value(QuenraDevice::kLaunchVerify);
    timings.connectTimeout = settings.value(QuenraDevice::kPluginConnectTimeout);
    timings.shutdownDeadline = settings.value(QuenraDevice::kPluginStopTimeout);
    timings.restartDelay = settings.value(QuenraDevice::kRestartDelay);
    timings.resumeDelay = settings.value(QuenraDevice::kResumeDelay);
    return timings;
}

DaemonServices DaemonServices::FromSettings()
{
    DaemonServices services;
    services.consoleUsers = QuenraDevice::ConsoleUserSource::CreateDefault();
    services.timings = DaemonTimings::FromSettings();
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    services.userCommandsWaiting = settings.value(QuenraDevice::kUserCommandsWaiting);
    const std::string notifier = settings.value(QuenraDevice::kNotifier);
    // An empty setting leaves showNotice unset, so no notice is shown.
    if (!notifier.empty()) {
        // The lambda keeps its own shared pointer, so the user source outlives the returned
        // services if needed.
        auto users = services.consoleUsers;
        services.showNotice = [users, notifier](const std::vector<std::string>& arguments) {
            std::optional<QuenraDevice::ConsoleUser> user = users->copyConsoleUser();
            // Only a daemon not running as root falls back to its own user.
            if (!user && geteuid() != 0) {
                // A development daemon shows its notices to its own user.
                QuenraDevice::ConsoleUser self;
                if (QuenraDevice::LookUpUserById(geteuid(), self)) {
                    self.environment = QuenraDevice::MakeSessionEnvironment(self, nullptr, "/run/user");
                    user = self;
                }
            }
            // With no user found, the notice is dropped without a log line.
            if (!user)
                return;
            // The argument list begins with the notifier path as its program name.
            std::vector<std::string> argv{notifier};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            std::string problem;
            // The child is reaped by the daemon's SIGCHLD source.
            if (QuenraDevice::LaunchAsUser(*user, notifier, argv, &problem) < 0)
                QNLogInfo("[DaemonServices] - notice not shown: %s\n", problem.c_str());
        };
    }
    return services;
}
