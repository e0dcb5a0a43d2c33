#include "HubOptions.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"

#include <algorithm>
#include <cstdint>
#include <limits>

HubOptions HubOptions::FromSettings()
{
    HubOptions options;
    const double seconds = QuenraDevice::Settings::Get().getDouble("QND_RATE_LIMIT_SECONDS", 30.0);
    options.rateLimitSeconds = seconds > 0 ? seconds : 30.0;
    const double stall = QuenraDevice::Settings::Get().getDouble("QND_PACKET_STALL_SECONDS", 10.0);
    options.packetStallSeconds = stall > 0 ? stall : 10.0;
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
    options.hostPrefixV6 = static_cast<unsigned>(
        std::clamp<long>(settings.getInteger("QND_HOST_PREFIX_V6", long(options.hostPrefixV6)), 0, 128));
    options.remoteClients = settings.advertise();
    options.clock = &QuenraDevice::GetSeconds;
    options.daemonProcessId = QuenraDevice::GetProcessID();
    return options;
}

std::vector<std::string> HubOptions::SettingProblems()
{
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    // The hub's address is read by every process: its check is the one they all make.
    std::vector<std::string> problems = settings.hubSettingProblems();
    const auto check = [&](const char* name, std::int64_t least, std::int64_t most, const char* what) {
        const std::string text = settings.getString(name, "");
        std::int64_t value = 0;
        if (!text.empty() && (!QuenraDevice::ParseWholeInteger(text, value) || value < least || value > most))
            problems.push_back(std::string(name) + "=\"" + text + "\" is not " + what);
    };
    const std::int64_t most = std::numeric_limits<long>::max();
    check("QND_CLIENT_QUEUE_LIMIT", 1, most, "a number of bytes (1 or more)");
    check("QND_MAX_CLIENTS", 1, most, "a number of connections (1 or more)");
    check("QND_MAX_CLIENTS_PER_USER", 1, most, "a number of connections (1 or more)");
    for (const char* share : {"QND_USER_COMMANDS_PER_SECOND", "QND_USER_POSTS_PER_SECOND",
                              "QND_USER_POST_BYTES_PER_SECOND", "QND_USER_QUEUE_LIMIT"})
        check(share, 0, most, "a whole number (0: no limit)");
    check("QND_HOST_PREFIX_V6", 0, 128, "a prefix length (0 to 128)");
    for (const char* name : {"QND_RATE_LIMIT_SECONDS", "QND_PACKET_STALL_SECONDS"}) {
        const std::string seconds = settings.getString(name, "");
        double value = 0;
        if (!seconds.empty() && (!QuenraDevice::ParseWholeFiniteDouble(seconds, value) || value <= 0))
            problems.push_back(std::string(name) + "=\"" + seconds + "\" is not a number of seconds above 0");
    }
    return problems;
}
