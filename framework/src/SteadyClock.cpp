#include "QuenraDevice/SteadyClock.h"

namespace QuenraDevice {

namespace {

class MachineClock final : public SteadyClock
{
public:
    // The one place the steady clock is read: everything else asks a SteadyClock.
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

} // namespace

const SteadyClock& SteadyClock::Real()
{
    static const MachineClock clock;
    return clock;
}

} // namespace QuenraDevice
