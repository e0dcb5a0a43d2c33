#pragma once

// A plug-in clock for tests: time moves only when someone sleeps or advances it, so a
// retry pause of seconds takes none. Installed for its lifetime.

#include "QuenraDevice/PluginClock.h"

#include <mutex>
#include <vector>

namespace QuenraDevice::Testing {

class ManualPluginClock final : public PluginClock
{
public:
    ManualPluginClock() { SetPluginClock(this); }
    ~ManualPluginClock() override { SetPluginClock(nullptr); }
    ManualPluginClock(const ManualPluginClock&) = delete;
    ManualPluginClock& operator=(const ManualPluginClock&) = delete;

    double nowSeconds() override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNow;
    }
    void sleepSeconds(double seconds) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mSleeps.push_back(seconds);
        mNow += seconds > 0 ? seconds : 0;
    }
    void advance(double seconds)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNow += seconds;
    }
    // Every sleep asked for, in order.
    std::vector<double> sleeps() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mSleeps;
    }

private:
    mutable std::mutex mMutex;
    double mNow = 1000.0;
    std::vector<double> mSleeps;
};

} // namespace QuenraDevice::Testing
