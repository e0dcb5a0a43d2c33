#include "HubOptions.h"

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"

// Each setting's kind, range and default are in the settings table (Settings::Table): a
// value read here has passed its check, or the daemon has refused to start.
HubOptions HubOptions::FromSettings()
{
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    HubOptions options;
    options.rateLimitSeconds = settings.seconds("QND_RATE_LIMIT_SECONDS");
    options.packetStallSeconds = settings.seconds("QND_PACKET_STALL_SECONDS");
    options.clientQueueLimit = settings.whole<std::size_t>("QND_CLIENT_QUEUE_LIMIT");
    options.hubQueueLimit = settings.whole<std::size_t>("QND_HUB_QUEUE_LIMIT");
    options.maxClients = settings.whole<std::size_t>("QND_MAX_CLIENTS");
    options.maxClientsPerUser = settings.whole<std::size_t>("QND_MAX_CLIENTS_PER_USER");
    options.maxRemoteClients = settings.whole<std::size_t>("QND_MAX_REMOTE_CLIENTS");
    options.userCommandsPerSecond = settings.whole<unsigned>("QND_USER_COMMANDS_PER_SECOND");
    options.userPostsPerSecond = settings.whole<unsigned>("QND_USER_POSTS_PER_SECOND");
    options.userPostBytesPerSecond = settings.whole<std::size_t>("QND_USER_POST_BYTES_PER_SECOND");
    options.userQueueLimit = settings.whole<std::size_t>("QND_USER_QUEUE_LIMIT");
    options.hostPrefixV6 = settings.whole<unsigned>("QND_HOST_PREFIX_V6");
    options.sitePrefixV6 = settings.whole<unsigned>("QND_SITE_PREFIX_V6");
    options.remoteClients = settings.advertise();
    options.daemonProcessId = QuenraDevice::GetProcessID();
    return options;
}

std::vector<std::string> HubOptions::SettingProblems()
{
    return QuenraDevice::Settings::Get().daemonSettingProblems();
}
