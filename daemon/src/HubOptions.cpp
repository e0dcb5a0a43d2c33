/*
 * Builds the hub's options from the process-wide settings and lists what is wrong with those
 * settings. Each limit is copied from Settings::value. Whether other hosts are served comes from
 * the advertise setting, and the daemon's process id comes from the running process.
 */
#include "HubOptions.h"

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"

// Each setting's kind, range and default are in the settings table (Settings::Table): a
// value read here has passed its check, or the daemon has refused to start.
HubOptions HubOptions::FromSettings()
{
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    HubOptions options;
    options.rateLimitSeconds = settings.value(QuenraDevice::kRateLimitSeconds);
    options.packetStallSeconds = settings.value(QuenraDevice::kPacketStallSeconds);
    options.clientQueueLimit = settings.value(QuenraDevice::kClientQueueLimit);
    options.hubQueueLimit = settings.value(QuenraDevice::kHubQueueLimit);
    options.maxClients = settings.value(QuenraDevice::kMaxClients);
    options.maxClientsPerUser = settings.value(QuenraDevice::kMaxClientsPerUser);
    options.maxRemoteClients = settings.value(QuenraDevice::kMaxRemoteClients);
    options.userCommandsPerSecond = settings.value(QuenraDevice::kUserCommandsPerSecond);
    options.userPostsPerSecond = settings.value(QuenraDevice::kUserPostsPerSecond);
    options.userPostBytesPerSecond = settings.value(QuenraDevice::kUserPostBytesPerSecond);
    options.userQueueLimit = settings.value(QuenraDevice::kUserQueueLimit);
    options.hostPrefixV6 = settings.value(QuenraDevice::kHostPrefixV6);
    options.sitePrefixV6 = settings.value(QuenraDevice::kSitePrefixV6);
    // Taken from the advertise setting as it stands; this table read adds no check of its own for
    // it.
    options.remoteClients = settings.advertise();
    options.daemonProcessId = QuenraDevice::GetProcessID();
    // The clock, daemonWaitSeconds, procRoot and trustStandInPlugins are not set here, so they
    // keep their member defaults; a caller such as qndd changes the wait afterwards.
    return options;
}

std::vector<std::string> HubOptions::SettingProblems()
{
    return QuenraDevice::Settings::Get().daemonSettingProblems();
}
