#pragma once

// The time the daemon and its hub go by: a steady clock read through one interface, so that
// what judges time (stalled readers, byte shares, command rates, deadlines) can be held still
// and moved by a test instead of waited for.

#include <atomic>
#include <chrono>

namespace QuenraDevice {

class SteadyClock
{
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual TimePoint now() const = 0;
    // now() in seconds since the clock's own epoch.
    double seconds() const { return std::chrono::duration<double>(now().time_since_epoch()).count(); }

    // The machine's steady clock.
    static const SteadyClock& Real();
    // `seconds` as the clock's duration.
    static Duration After(double seconds)
    {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
    }

protected:
    SteadyClock() = default;
    ~SteadyClock() = default;
};

// A clock that stands where it is set: tests hold time still and move it. Safe to read from
// one thread while another moves it.
class HeldClock final : public SteadyClock
{
public:
    explicit HeldClock(double seconds = 1000.0) { set(seconds); }

    TimePoint now() const override { return TimePoint(Duration(mTicks.load())); }
    void set(double seconds) { mTicks.store(After(seconds).count()); }
    void advance(double seconds) { mTicks.fetch_add(After(seconds).count()); }

private:
    std::atomic<Duration::rep> mTicks{0};
};

} // namespace QuenraDevice
