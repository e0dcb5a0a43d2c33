/*
 * Supplies the library's time source. CurrentClock returns whatever clock was last installed with
 * SetClock and falls back to the steady-clock system implementation when none is installed. The
 * pointer is atomic, and passing nullptr to SetClock restores the default.
 */
#include "Internal.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace pim {
namespace {

class SystemClock : public Clock
{
public:
    std::int64_t nowSeconds() override
    {
        using namespace std::chrono;
        // steady_clock is monotonic and has an unspecified epoch, so only differences between
        // readings mean anything.
        return duration_cast<seconds>(steady_clock::now().time_since_epoch()).count();
    }
    void sleepMilliseconds(unsigned milliseconds) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    }
};

SystemClock gSystemClock;
std::atomic<Clock*> gClock{nullptr};

} // namespace

void SetClock(Clock* clock)
{
    gClock.store(clock);
}

Clock& CurrentClock()
{
    Clock* clock = gClock.load();
    return clock ? *clock : gSystemClock;
}

} // namespace pim
