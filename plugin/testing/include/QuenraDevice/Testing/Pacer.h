#pragma once

// Round trips through the hub, spaced out (a benchmark's or a test's): the hub passes at
// most 50 commands a second from one client and then silences it for half a minute. The
// wait runs the main loop and is left out of a benchmark's time, which is the round trip
// alone.

#include "QuenraDevice/Testing/RunUntil.h"

#include <chrono>

namespace QuenraDevice::Testing {

class Pacer
{
public:
    // `state`: the benchmark's state (manual time).
    template <class State, class Work> void run(State& state, Work work)
    {
        awaitTurn();
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    // Runs the main loop until the next command may go: for a test that sends many.
    void awaitTurn()
    {
        RunUntil([&] { return std::chrono::steady_clock::now() >= mNext; }, 1.0);
        mNext = std::chrono::steady_clock::now() + std::chrono::milliseconds(25);
    }

private:
    std::chrono::steady_clock::time_point mNext{};
};

} // namespace QuenraDevice::Testing
