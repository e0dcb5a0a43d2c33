#include "DaemonEntry.h"
#include "DeviceServer.h"
#include "DeviceServiceManager.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"

#include "qnd/common/GlobalLock.h"

#include <sys/resource.h>
#include <sysexits.h>
#include <systemd/sd-daemon.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace qndd {

namespace {

bool sTrustStandInPlugins = false;

// Every hub client holds a descriptor: take all the system allows this process (the soft
// limit up to the hard one). Plug-in processes get the usual 1024 back before they start.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max)
        return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) == 0)
        QNLogInfo("[qndd] - descriptor limit raised from %llu to %llu\n",
                  static_cast<unsigned long long>(before), static_cast<unsigned long long>(limit.rlim_max));
}

// Why the daemon does not start or ends early: on standard error, for whoever started it,
// and in its log. Answers `status`, the daemon's exit status.
int EndBecause(int status, const std::string& why)
{
    std::fprintf(stderr, "qndd: %s\n", why.c_str());
    QNLogError("[qndd] - %s; exiting\n", why.c_str());
    return status;
}

} // namespace

void TrustStandInPlugins()
{
    sTrustStandInPlugins = true;
}

int RunServer()
{
    // SIGTERM and SIGCHLD are read by the main loop; blocked before any thread starts,
    // so that no thread takes them with the default action.
    QuenraDevice::RunLoop::BlockSignals({SIGTERM, SIGCHLD});

    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    QUENRA_DEVICE_APP_NAME = "qndd-server";
    QNLogSetOutputFile(nullptr);
    RaiseDescriptorLimit();

    // A name nothing reads (a misspelt one) would otherwise leave its default in place unseen.
    settings.warnOfUnread("qndd");
    // A setting that is no value of its kind is refused, not replaced by its default unseen.
    const std::vector<std::string> problems = HubOptions::SettingProblems();
    for (const std::string& problem : problems)
        EndBecause(kBadSettingsExitCode, problem);
    if (!problems.empty())
        return kBadSettingsExitCode;
    // Locks in a folder other users may write to are theirs to hold or replace.
    if (const std::string problem = qn::GlobalLock::LockFolderProblem(); !problem.empty())
        return EndBecause(kBadSettingsExitCode, problem);

    QNLogDebug("Waiting a bit until the dust settles down...\n");
    const double delay = settings.startDelay();
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    QNLogDebug("OK, dust should be settled, let's run QND.\n");

    QuenraDevice::RunLoop& loop = QuenraDevice::RunLoop::Main();
    HubOptions options = HubOptions::FromSettings();
    options.trustStandInPlugins = sTrustStandInPlugins;
    // Clients that connect while the daemon starts wait until its own connection is there.
    options.daemonWaitSeconds = 10;
    if (options.trustStandInPlugins)
        QNLogWarning("[qndd] - test hub: processes that announce themselves as plug-ins are trusted\n");
    DeviceServer server(loop, std::move(options));
    std::unique_ptr<LegacyQNDHandler> watcher = HandleLegacyApplications(&server);

    // Loopback only, unless the hub is advertised on the network.
    const int port = settings.hubPort();
    const char* address = settings.advertise() ? nullptr : "127.0.0.1";
    if (!server.serve(address, port)) {
        const std::string why = std::strerror(errno);
        return EndBecause(EX_UNAVAILABLE, "cannot listen on " +
                                              std::string(address ? address : "every address") + " port " +
                                              std::to_string(port) + ": " + why);
    }
    QNLogInfo("[qndd] - hub listening on %s port %d\n", address ? address : "every address",
              server.localPort());
    // Clients can reach the hub from here on: tell systemd (Type=notify) we are up.
    // Without systemd (no NOTIFY_SOCKET) this does nothing.
    sd_notifyf(0, "READY=1\nSTATUS=Hub listening on port %d", server.localPort());

    // The service manager reads SIGTERM: it suspends, then stops the loop.
    DaemonServices services = DaemonServices::FromSettings();
    services.answersUnknownInstruments = !sTrustStandInPlugins;
    server.setServiceManager(
        std::make_unique<DeviceServiceManager>(loop, std::move(services), server.localPort()));
    server.run();
    watcher.reset();
    return 0;
}

} // namespace qndd
