#include "HubOptions.h"

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"

HubOptions HubOptions::FromSettings()
{
    HubOptions options;
    const double seconds = QuenraDevice::Settings::Get().getDouble("QND_RATE_LIMIT_SECONDS", 30.0);
    options.rateLimitSeconds = seconds > 0 ? seconds : 30.0;
    options.clock = &QuenraDevice::GetSeconds;
    options.daemonProcessId = QuenraDevice::GetProcessID();
    return options;
}
