#pragma once

// Instruments that left the bus and have not come back: a program that still sends to one
// hears that it left, not that the service never had it.

#include <cstddef>
#include <deque>
#include <string>

class DepartedPaths
{
public:
    // At most this many are kept; the oldest goes first.
    static constexpr std::size_t kMaxDepartedPaths = 256;

    void noteDeparture(const std::string& path);
    void noteArrival(const std::string& path);
    bool departed(const std::string& path) const;

private:
    std::deque<std::string> mPaths; // the latest last, at most kMaxDepartedPaths
};
