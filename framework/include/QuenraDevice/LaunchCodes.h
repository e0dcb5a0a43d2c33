#pragma once

// The codes a plug-in launch ends in, shared by the daemon (the proxy's
// "LastLaunchErrorCode") and the plug-in process (its exit code).

namespace QuenraDevice {

// The instrument cannot be connected or is gone; the plug-in process is not running.
constexpr int kLaunchErrorNotRunning = -1020;
// The plug-in process could not be started as the console user.
constexpr int kLaunchErrorFailed = -1021;

// A command the instrument cannot take (no plug-in came up, none serves what it names): the
// code the daemon answers a failed launch with, and a plug-in a command it has no taker for.
constexpr int kNotAvailableCode = 23;

// The environment variable that names, to a starting plug-in process, a descriptor it
// writes one line to when it cannot serve its instrument (why, for the daemon's answer).
constexpr const char* kLaunchReportVariable = "QND_LAUNCH_REPORT_FD";

} // namespace QuenraDevice
