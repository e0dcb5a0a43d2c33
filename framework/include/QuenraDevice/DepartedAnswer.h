#pragma once

// What is answered for a command whose instrument has gone, by the daemon and by the
// instrument's plug-in alike.

#include "QuenraDevice/LaunchCodes.h"

namespace QuenraDevice {

constexpr int kDepartedCode = kLaunchErrorNotRunning;
constexpr const char* kDepartedMessage = "the instrument was disconnected";

} // namespace QuenraDevice
