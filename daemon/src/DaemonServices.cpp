#include "DaemonServices.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/UserLaunch.h"

#include <unistd.h>

DaemonTimings DaemonTimings::FromSettings()
{
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    DaemonTimings timings;
    auto read = [&settings](const char* name, double& value) {
        const double read = settings.getDouble(name, value);
        if (read >= 0)
            value = read;
    };
    read("QND_LAUNCH_SETTLE", timings.launchSettle);
    read("QND_LAUNCH_LOCK_WAIT", timings.launchLockWait);
    read("QND_LAUNCH_VERIFY", timings.launchVerify);
    read("QND_PLUGIN_CONNECT_TIMEOUT", timings.connectTimeout);
    read("QND_PLUGIN_STOP_TIMEOUT", timings.shutdownDeadline);
    read("QND_RESTART_DELAY", timings.restartDelay);
    read("QND_RESUME_DELAY", timings.resumeDelay);
    return timings;
}

DaemonServices DaemonServices::FromSettings()
{
    DaemonServices services;
    services.consoleUsers = QuenraDevice::ConsoleUserSource::CreateDefault();
    services.timings = DaemonTimings::FromSettings();
    const std::string notifier = QuenraDevice::Settings::Get().getString("QND_NOTIFIER");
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
