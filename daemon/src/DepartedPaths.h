#pragma once

// Instruments that left the bus and have not come back: a program that still sends to one
// hears that it left, not that the service never had it. A unit that is on the bus again is
// never called departed, even before its arrival is reported: the bus is asked.

#include <cstddef>
#include <deque>
#include <functional>
#include <string>

class DepartedPaths
{
public:
    // Whether a unit is on the bus at a path now.
    using OnTheBus = std::function<bool(const std::string& path)>;

    // At most this many are kept; the oldest goes first.
    static constexpr std::size_t kMaxDepartedPaths = 256;

    explicit DepartedPaths(OnTheBus onTheBus = {}) : mOnTheBus(std::move(onTheBus)) {}

    void noteDeparture(const std::string& path);
    void noteArrival(const std::string& path);
    // Whether `path` left and nothing is there again; a unit found back there is forgotten.
    bool departed(const std::string& path);
    // Whether `path` is remembered as having left, without asking the bus.
    bool remembers(const std::string& path) const;

private:
    std::deque<std::string> mPaths; // the latest last, at most kMaxDepartedPaths
    OnTheBus mOnTheBus;
};
