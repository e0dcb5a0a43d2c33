#pragma once

// The plug-in framework's time seam: the connect retry's pause and the waits device
// classes make between SDK attempts read the clock through here, so that tests can run
// them without waiting (plugin/testing's ManualPluginClock).

namespace QuenraDevice {

class PluginClock
{
public:
    virtual ~PluginClock() = default;
    // Seconds of a monotonic clock.
    virtual double nowSeconds() = 0;
    virtual void sleepSeconds(double seconds) = 0;
};

// The process's clock: the system's unless one was set.
PluginClock& CurrentPluginClock();
// Replaces the process's clock; null restores the system clock. The clock must outlive
// its use; set it before any thread of the plug-in reads it.
void SetPluginClock(PluginClock* clock);

} // namespace QuenraDevice
