#pragma once

// The interface's pauses while a device restarts (TW_Reboot, the boot-loader
// entry): 500 ms each. Tests shorten the real pause; the nominal total is
// kept so that they can check the sequence's timing.

#include <chrono>
#include <cstdint>
#include <functional>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class InterfaceWait
{
public:
    static constexpr std::chrono::milliseconds kNominal{500};

    // One pause.
    static void Wait();

    // For tests: the real length of a pause, and the nominal time of the
    // pauses taken since the last reset.
    static void SetDuration(std::chrono::milliseconds duration);
    static std::chrono::milliseconds NominalTotal();
    static void ResetTotal();
    // Runs before each pause (tests bring a device back at a chosen poll).
    static void SetHook(std::function<void()> hook);
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
