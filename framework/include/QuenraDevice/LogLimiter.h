#pragma once

// Keeps one source's repeated warnings from filling the log (a peer sending nothing but bad
// packets): the first few of each interval are written, the rest only counted, and the count
// is told once the next one may be written.

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Utilities.h"

#include <string>

namespace QuenraDevice {

class LogLimiter
{
public:
    // `who` starts the line that tells how many were held back ("[DeviceClient] <0x...>").
    explicit LogLimiter(std::string who, unsigned burst = 5, double intervalSeconds = 10.0)
        : mWho(std::move(who)), mBurst(burst), mInterval(intervalSeconds)
    {
    }

    // True when the caller may write its message now.
    bool allow() { return allow(GetSeconds()); }
    bool allow(double now)
    {
        if (mIntervalStart < 0 || now - mIntervalStart >= mInterval) {
            if (mHeldBack > 0)
                QNLogWarning("%s - %lu more such messages held back in the last %.0f s\n", mWho.c_str(),
                             mHeldBack, now - mIntervalStart);
            mIntervalStart = now;
            mWritten = 0;
            mHeldBack = 0;
        }
        if (mWritten < mBurst) {
            ++mWritten;
            return true;
        }
        ++mHeldBack;
        return false;
    }

    unsigned long heldBack() const { return mHeldBack; }

private:
    std::string mWho;
    unsigned mBurst;
    double mInterval;
    double mIntervalStart = -1;
    unsigned mWritten = 0;
    unsigned long mHeldBack = 0;
};

} // namespace QuenraDevice
