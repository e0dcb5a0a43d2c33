// libColorTintoSDK.so: the ColorTinto SDK.

#include "ColorTintoSDK.h"

#include "../src/Engine.h"

namespace {

qnd::sdksim::Engine& TheEngine()
{
    static qnd::sdksim::Engine engine(qnd::sdksim::ColorTintoVariant());
    return engine;
}

} // namespace

// What the library shows: its C functions and its Control.
#pragma GCC visibility push(default)

namespace qnd::sdksim {
Control& ColorTintoControl()
{
    return TheEngine();
}
} // namespace qnd::sdksim

#define SDK_FN(name) TINTO_##name
using SdkMessage = TINTO_DeviceMessage;
using SdkMessageHandler = TINTO_DeviceMessageHandler;
using SdkCount = int64_t;
#include "SingleExports.inc"

#pragma GCC visibility pop
