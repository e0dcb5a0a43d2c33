#pragma once

// The device lock a starting plug-in takes over from its instrument's previous plug-in
// (which ended while a client held the lock): the daemon writes it into the plug-in's
// environment, the plug-in reads it before it takes any command. The time of the holder's
// last command is on the system's monotonic clock, which both processes share, so the lock
// runs out when it would have in the plug-in that ended.

#include <time.h>

#include <charconv>
#include <optional>
#include <string>

namespace QuenraDevice {

// Set only by the daemon: "<monotonic milliseconds of the holder's last command>|<holder's
// process identifier>|<holder's program>".
constexpr const char* kHandedLockVariable = "QND_DEVICE_LOCK";

struct HandedLock
{
    std::string holder;
    std::string holderName;
    double secondsSinceRenewed = 0;
};

inline long long MonotonicMilliseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The variable's value for a lock whose holder last sent a command `secondsSinceRenewed`
// ago; empty when the holder cannot be written (it would not read back the same).
inline std::string EncodeHandedLock(const HandedLock& lock)
{
    if (lock.holder.empty() || lock.holder.find('|') != std::string::npos)
        return {};
    const auto renewed = MonotonicMilliseconds() - static_cast<long long>(lock.secondsSinceRenewed * 1000);
    return std::to_string(renewed) + "|" + lock.holder + "|" + lock.holderName;
}

// The lock in `text`, with its age now; none when `text` is absent or not of that form.
inline std::optional<HandedLock> DecodeHandedLock(const char* text)
{
    if (!text)
        return std::nullopt;
    const std::string value = text;
    const std::size_t first = value.find('|');
    const std::size_t second = first == std::string::npos ? first : value.find('|', first + 1);
    if (first == 0 || second == std::string::npos || second == first + 1)
        return std::nullopt;
    long long renewed = 0;
    const auto read = std::from_chars(value.data(), value.data() + first, renewed);
    if (read.ec != std::errc() || read.ptr != value.data() + first)
        return std::nullopt;
    const long long age = MonotonicMilliseconds() - renewed;
    return HandedLock{value.substr(first + 1, second - first - 1), value.substr(second + 1),
                      age > 0 ? static_cast<double>(age) / 1000.0 : 0.0};
}

} // namespace QuenraDevice
