#pragma once

// Runs the process's main loop until a condition holds or a generous deadline passes:
// how tests wait for what the loop delivers, never by sleeping.

#include "QuenraDevice/RunLoop.h"

#include <algorithm>
#include <chrono>
#include <functional>

namespace QuenraDevice::Testing {

// Answers whether `done` became true within `seconds`.
inline bool RunUntil(const std::function<bool()>& done, double seconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        RunLoop::Main().runFor(std::min(left, 0.02), true);
    }
    return true;
}

} // namespace QuenraDevice::Testing
