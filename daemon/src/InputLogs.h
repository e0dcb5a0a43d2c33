#pragma once

// The warnings about what one user's connections send (bad packets, refused posts): a few per
// interval, the rest counted, however many connections that user makes and drops.

#include "QuenraDevice/LogLimiter.h"

#include <map>

class InputLogs
{
public:
    // The log of the user `uid` (-1: another host).
    QuenraDevice::LogLimiter& of(long uid);

private:
    std::map<long, QuenraDevice::LogLimiter> mLogs;
};
