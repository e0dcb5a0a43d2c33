// Deterministic generator of realistic CxF3 fandeck documents for tests, fuzz seeds and benchmarks.
#pragma once

#include <cstddef>
#include <string>

struct FandeckShape
{
    std::size_t colours = 100;
    std::size_t coloursPerPage = 20; // 0: all on one page
    bool excludeAll = false;         // every colour listed in ExcludeFromMatching
};

std::string generateFandeck(const FandeckShape& shape);
