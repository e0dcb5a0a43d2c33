#pragma once

// The codes a plug-in launch ends in, shared by the daemon (the proxy's
// "LastLaunchErrorCode") and the plug-in process (its exit code).

namespace QuenraDevice {

// The instrument cannot be connected or is gone; the plug-in process is not running.
constexpr int kLaunchErrorNotRunning = -1020;
// The plug-in process could not be started as the console user.
constexpr int kLaunchErrorFailed = -1021;

} // namespace QuenraDevice
