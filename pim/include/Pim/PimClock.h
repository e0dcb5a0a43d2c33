#pragma once

// Time seam of the library: the PLL lock wait (7 seconds), the exclusive-open
// retries (1 second apart) and the short wait after an open read the clock
// through here, so that tests can run them without waiting.

#include <cstdint>

namespace pim {

class Clock
{
public:
    virtual ~Clock() = default;
    // Whole seconds of a monotonic clock.
    virtual std::int64_t nowSeconds() = 0;
    virtual void sleepMilliseconds(unsigned milliseconds) = 0;
};

// Replaces the process's clock; null restores the system clock. The clock must
// outlive its use; set it before any thread calls the library.
__attribute__((visibility("default"))) void SetClock(Clock* clock);

} // namespace pim
