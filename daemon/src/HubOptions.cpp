#include "HubOptions.h"

#include "QuenraDevice/Settings.h"

#include <unistd.h>

#include <chrono>

HubOptions HubOptions::FromSettings()
{
    HubOptions options;
    const double seconds = QuenraDevice::Settings::Get().getDouble("QND_RATE_LIMIT_SECONDS", 30.0);
    options.rateLimitSeconds = seconds > 0 ? seconds : 30.0;
    options.clock = [] {
        using namespace std::chrono;
        return duration<double>(system_clock::now().time_since_epoch()).count();
    };
    options.daemonProcessId = getpid();
    return options;
}
