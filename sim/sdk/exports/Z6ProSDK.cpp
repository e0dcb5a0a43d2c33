// libZ6ProSDK.so: the z6Pro SDK with its z6iO table extension.

#include "Z6ProSDK.h"

#include "../src/Engine.h"

namespace {

qnd::sdksim::Engine& TheEngine()
{
    static qnd::sdksim::Engine engine(qnd::sdksim::Z6ProVariant());
    return engine;
}

} // namespace

// What the library shows: its C functions and its Control.
#pragma GCC visibility push(default)

namespace qnd::sdksim {
Control& Z6ProControl()
{
    return TheEngine();
}
} // namespace qnd::sdksim

#define SDK_FN(name) Z6_##name
using SdkDevice = Z6_Device_;
using SdkPoint = Z6_Point;
using SdkEventHandler = Z6_DeviceEventHandler;
using SdkRowCallback = Z6_ScanRowCallback;
#include "HandleExports.inc"

#pragma GCC visibility pop
