#pragma once

// What the daemon holds, as the system sees it: its memory (procfs) and the bytes waiting in
// the kernel on its side of its hub connections.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/types.h>

// One figure of a process's memory (in kB in procfs), in bytes.
inline std::size_t MemoryBytes(pid_t pid, const std::string& figure)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == figure) {
            std::size_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// The daemon's resident memory.
inline std::size_t ResidentBytes(pid_t pid)
{
    return MemoryBytes(pid, "VmRSS:");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizedBuild = true;
#else
constexpr bool kAddressSanitizedBuild = false;
#endif
#else
constexpr bool kAddressSanitizedBuild = false;
#endif

// The resident pages of `pid`'s mappings that lie within [begin, end).
inline std::size_t ResidentBytesWithin(pid_t pid, std::uintptr_t begin, std::uintptr_t end)
{
    std::ifstream maps("/proc/" + std::to_string(pid) + "/smaps");
    std::size_t bytes = 0;
    bool within = false;
    for (std::string line; std::getline(maps, line);) {
        const std::size_t dash = line.find('-');
        const std::size_t space = line.find(' ');
        if (dash != std::string::npos && space != std::string::npos && dash < space &&
            line.find_first_not_of("0123456789abcdef") == dash) {
            const std::uintptr_t from = std::stoull(line.substr(0, dash), nullptr, 16);
            const std::uintptr_t to = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
            within = from >= begin && to <= end;
        } else if (within && line.rfind("Rss:", 0) == 0) {
            bytes += std::stoull(line.substr(4)) * 1024;
        }
    }
    return bytes;
}

// The daemon's resident memory without the address sanitizer's own: its shadow, an eighth of
// every byte the daemon ever touched, kept once touched, at a fixed range of the address
// space (x86-64). A bound on what the hub holds means the same in every build.
inline std::size_t OwnResidentBytes(pid_t pid)
{
    const std::size_t resident = ResidentBytes(pid);
#if defined(__x86_64__)
    if (kAddressSanitizedBuild) {
        const std::size_t shadow = ResidentBytesWithin(pid, 0x00007fff8000, 0x10007fff8000);
        return resident - std::min(resident, shadow);
    }
#endif
    return resident;
}

// The established connections whose local end is on `port` (the hub's side), and the bytes
// the kernel holds on that side: still to send to their peers, and received but not read.
struct HubSide
{
    std::size_t connections = 0;
    std::size_t toSend = 0;
    std::size_t unread = 0;
};

inline HubSide HubSideOf(int port)
{
    HubSide side;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line); // the column names
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const std::size_t colon = local.rfind(':');
            const std::size_t split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos || state != "01" ||
                std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(port))
                continue;
            ++side.connections;
            side.toSend += std::stoul(queues.substr(0, split), nullptr, 16);
            side.unread += std::stoul(queues.substr(split + 1), nullptr, 16);
        }
    }
    return side;
}
