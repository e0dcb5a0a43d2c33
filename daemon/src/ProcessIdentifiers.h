#pragma once

// Which process each process identifier was first announced by. A receipt names its asker
// by identifier, and commands carry their receipts to every connection: a process that gets
// a departed asker's pid could announce the asker's identifier and take the answers still on
// their way. An identifier stays with its first process (its pid and the time it started)
// for as long as the hub remembers it, whether that process is connected or not.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_map>

class ProcessIdentifiers
{
public:
    // At most this many are remembered; the oldest goes first.
    static constexpr std::size_t kMaxRemembered = 4096;

    // True when `identifier` is free or already the process's `pid` that started at `started`
    // (0: unknown, then the pid alone decides), which then holds it.
    bool claim(const std::string& identifier, int pid, unsigned long long started);

private:
    struct Holder
    {
        int pid = 0;
        unsigned long long started = 0;
    };
    std::unordered_map<std::string, Holder> mHolders;
    std::deque<std::string> mOrder; // the latest last
};
