/*
 * Supplies the clock that plug-in code reads and sleeps through: a steady-clock system clock by
 * default, or an installed replacement swapped atomically. SetPluginClock(nullptr) restores the
 * system clock. The installed clock is held only by pointer, not owned.
 */
#include "QuenraDevice/PluginClock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace QuenraDevice {

namespace {

class SystemPluginClock final : public PluginClock
{
public:
    double nowSeconds() override
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }
    void sleepSeconds(double seconds) override
    {
        // Negative durations are clamped to a zero-length sleep.
        std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
    }
};

SystemPluginClock& SystemClock()
{
    static SystemPluginClock clock;
    return clock;
}

std::atomic<PluginClock*>& InstalledClock()
{
    static std::atomic<PluginClock*> clock{nullptr};
    return clock;
}

} // namespace

PluginClock& CurrentPluginClock()
{
    PluginClock* clock = InstalledClock().load();
    return clock ? *clock : SystemClock();
}

void SetPluginClock(PluginClock* clock)
{
    InstalledClock().store(clock);
}

} // namespace QuenraDevice
