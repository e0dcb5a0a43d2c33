#include "HubOptions.h"

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"

HubOptions HubOptions::FromSettings()
{
    HubOptions options;
    const double seconds = QuenraDevice::Settings::Get().getDouble("QND_RATE_LIMIT_SECONDS", 30.0);
    options.rateLimitSeconds = seconds > 0 ? seconds : 30.0;
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    const long queueLimit = settings.getInteger("QND_CLIENT_QUEUE_LIMIT", long(options.clientQueueLimit));
    if (queueLimit > 0)
        options.clientQueueLimit = static_cast<std::size_t>(queueLimit);
    const long maxClients = settings.getInteger("QND_MAX_CLIENTS", long(options.maxClients));
    if (maxClients > 0)
        options.maxClients = static_cast<std::size_t>(maxClients);
    const long perUser = settings.getInteger("QND_MAX_CLIENTS_PER_USER", long(options.maxClientsPerUser));
    if (perUser > 0)
        options.maxClientsPerUser = static_cast<std::size_t>(perUser);
    const auto share = [&settings](const char* name, auto fallback) {
        const long value = settings.getInteger(name, long(fallback));
        return value >= 0 ? static_cast<decltype(fallback)>(value) : fallback;
    };
    options.userCommandsPerSecond = share("QND_USER_COMMANDS_PER_SECOND", options.userCommandsPerSecond);
    options.userPostsPerSecond = share("QND_USER_POSTS_PER_SECOND", options.userPostsPerSecond);
    options.userPostBytesPerSecond = share("QND_USER_POST_BYTES_PER_SECOND", options.userPostBytesPerSecond);
    options.userQueueLimit = share("QND_USER_QUEUE_LIMIT", options.userQueueLimit);
    options.remoteClients = settings.advertise();
    options.clock = &QuenraDevice::GetSeconds;
    options.daemonProcessId = QuenraDevice::GetProcessID();
    return options;
}
