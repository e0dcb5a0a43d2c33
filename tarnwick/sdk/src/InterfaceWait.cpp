/*
 * Keeps the pause length, the nominal total and an optional hook in process-wide statics; each
 * Wait adds 500 ms to the total, runs the hook, then sleeps for the set duration.
 */
#include "InterfaceWait.h"

#include <atomic>
#include <mutex>
#include <thread>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {
std::atomic<std::int64_t> gDurationMs{InterfaceWait::kNominal.count()};
std::atomic<std::int64_t> gNominalTotalMs{0};
std::mutex gHookMutex;
std::function<void()> gHook;
} // namespace

void InterfaceWait::Wait()
{
    gNominalTotalMs += kNominal.count();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(gHookMutex);
        // The hook is copied under its mutex and called outside it, so a hook that calls SetHook
        // does not deadlock.
        hook = gHook;
    }
    if (hook)
        hook();
    std::this_thread::sleep_for(std::chrono::milliseconds(gDurationMs.load()));
}

void InterfaceWait::SetDuration(std::chrono::milliseconds duration)
{
    gDurationMs = duration.count();
}

std::chrono::milliseconds InterfaceWait::NominalTotal()
{
    return std::chrono::milliseconds(gNominalTotalMs.load());
}

void InterfaceWait::SetHook(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(gHookMutex);
    gHook = std::move(hook);
}

void InterfaceWait::ResetTotal()
{
    gNominalTotalMs = 0;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
