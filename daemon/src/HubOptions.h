#pragma once

// What the hub takes from the settings and the system, gathered so tests can set it.

#include <sys/types.h>

#include <functional>
#include <string>

struct HubOptions
{
    // Length of a rate-limited client's discard period (QND_RATE_LIMIT_SECONDS, 30).
    double rateLimitSeconds = 30.0;
    // The daemon's clock in seconds, for packets without a timestamp of their own.
    std::function<double()> clock;
    // The daemon's own process id: its connection may post status, responses and closes.
    pid_t daemonProcessId = 0;
    // Where procfs is, for the peer lookup.
    std::string procRoot = "/proc";

    // Defaults from the settings and this process.
    static HubOptions FromSettings();
};
