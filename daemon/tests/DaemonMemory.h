#pragma once

// What the daemon holds, as the system sees it: its memory (procfs) and the bytes waiting in
// the kernel on its side of its hub connections.

#include <cstddef>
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
