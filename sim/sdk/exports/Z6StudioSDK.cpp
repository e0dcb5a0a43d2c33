// libZ6StudioSDK.so: the z6Studio SDK.

#include "Z6StudioSDK.h"

#include "../src/Engine.h"

namespace {

qnd::sdksim::Engine& TheEngine()
{
    static qnd::sdksim::Engine engine(qnd::sdksim::Z6StudioVariant());
    return engine;
}

} // namespace

// What the library shows: its C functions and its Control.
#pragma GCC visibility push(default)

namespace qnd::sdksim {
Control& Z6StudioControl()
{
    return TheEngine();
}
} // namespace qnd::sdksim

#define SDK_FN(name) Z6STUDIO_##name
using SdkMessage = Z6STUDIO_DeviceMessage;
using SdkMessageHandler = Z6STUDIO_DeviceMessageHandler;
using SdkCount = int;
#include "SingleExports.inc"

#pragma GCC visibility pop
