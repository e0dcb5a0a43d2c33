#pragma once

// What the files of DevicePluginInstance share: its waits run on the distributed center's
// loop, and the limits of what it passes on.

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/RunLoop.h"

#include <cstddef>

namespace qndd::instance {

constexpr std::size_t kNameLimit = 1023;
constexpr std::size_t kPathLimit = 4095;
// The command that launches a plug-in without being handed to it.
constexpr const char* kUnproxy = "__Unproxy__";

inline QuenraDevice::RunLoop& Loop()
{
    return *QNDeviceCenterGetRunLoop(QNDeviceCenterGetDistributedCenter());
}

} // namespace qndd::instance
