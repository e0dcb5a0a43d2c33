#pragma once

// Small framework services every process uses: time, process identity, unique
// identifiers and fatal assertions.

#include <cstddef>
#include <sys/types.h>

namespace QuenraDevice {

// Seconds since the Unix epoch (wall clock), with sub-second precision. Wall time,
// not a monotonic clock: the value travels between processes (the hub's packet
// timestamps, the rate limiter's one-second windows) and only a clock every process
// shares makes those comparable. Intervals inside one process use the run loop's
// monotonic timers instead.
double GetSeconds();

// This process's id.
pid_t GetProcessID();

// Writes a new random identifier (a version-4 UUID in lower case, 36 characters) into
// `buffer`, always terminated and never beyond `size` bytes. False when the buffer is
// too small for the whole identifier (what fits is written) or no randomness is
// available (the buffer then holds an empty string).
bool CreateUniqueIdentifier(char* buffer, std::size_t size);

// Logs the failed condition, writes it to stderr and aborts: for states the program
// cannot continue from. Active in every build (unlike assert()).
[[noreturn]] void FatalAssertion(const char* condition, const char* file, int line, const char* function);

} // namespace QuenraDevice

// Checks `condition` in every build; the message names the condition's text.
#define QN_ASSERT(condition)                                                                                 \
    ((condition) ? static_cast<void>(0)                                                                      \
                 : ::QuenraDevice::FatalAssertion(#condition, __FILE__, __LINE__, __func__))
