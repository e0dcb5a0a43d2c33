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
    options.remoteClients = settings.advertise();
    options.clock = &QuenraDevice::GetSeconds;
    options.daemonProcessId = QuenraDevice::GetProcessID();
    return options;
}
