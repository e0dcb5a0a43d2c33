#include "DaemonServices.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/UserLaunch.h"

#include <unistd.h>

DaemonTimings DaemonTimings::FromSettings()
{
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    DaemonTimings timings;
    timings.launchSettle = settings.seconds("QND_LAUNCH_SETTLE");
    timings.launchLockWait = settings.seconds("QND_LAUNCH_LOCK_WAIT");
    timings.launchVerify = settings.seconds("QND_LAUNCH_VERIFY");
    timings.connectTimeout = settings.seconds("QND_PLUGIN_CONNECT_TIMEOUT");
    timings.shutdownDeadline = settings.seconds("QND_PLUGIN_STOP_TIMEOUT");
    timings.restartDelay = settings.seconds("QND_RESTART_DELAY");
    timings.resumeDelay = settings.seconds("QND_RESUME_DELAY");
    return timings;
}

DaemonServices DaemonServices::FromSettings()
{
    DaemonServices services;
    services.consoleUsers = QuenraDevice::ConsoleUserSource::CreateDefault();
    services.timings = DaemonTimings::FromSettings();
    const std::string notifier = QuenraDevice::Settings::Get().text("QND_NOTIFIER");
    if (!notifier.empty()) {
        auto users = services.consoleUsers;
        services.showNotice = [users, notifier](const std::vector<std::string>& arguments) {
            std::optional<QuenraDevice::ConsoleUser> user = users->copyConsoleUser();
            if (!user && geteuid() != 0) {
                // A development daemon shows its notices to its own user.
                QuenraDevice::ConsoleUser self;
                if (QuenraDevice::LookUpUserById(geteuid(), self)) {
                    self.environment = QuenraDevice::MakeSessionEnvironment(self, nullptr, "/run/user");
                    user = self;
                }
            }
            if (!user)
                return;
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
