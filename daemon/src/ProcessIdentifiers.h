#pragma once

// Which process each process identifier was first announced by. A receipt names its asker
// by identifier, and commands carry their receipts to every connection: a process that gets
// a departed asker's pid could announce the asker's identifier and take the answers still on
// their way. An identifier stays with its first process (its pid and the time it started)
// for as long as the hub remembers it, whether that process is connected or not.
//
// What is remembered is bounded per user (the uid of the process that announced it): a user
// who announces more than the bound forgets only its own oldest identifiers, never another
// user's, however many it makes up.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class ProcessIdentifiers
{
public:
    // At most this many are remembered for one user; that user's oldest goes first.
    static constexpr std::size_t kMaxRememberedPerUser = 4096;

    // True when `identifier` is free or already the process's `pid` that started at `started`
    // (0: unknown, then the pid alone decides), which then holds it; `user` is that process's
    // uid.
    bool claim(const std::string& identifier, std::int64_t user, int pid, unsigned long long started);

private:
    struct Holder
    {
        int pid = 0;
        unsigned long long started = 0;
    };
    std::unordered_map<std::string, Holder> mHolders;
    std::unordered_map<std::int64_t, std::deque<std::string>> mOrder; // by user, the latest last
};
