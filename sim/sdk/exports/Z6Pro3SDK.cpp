// libZ6Pro3SDK.so: the z6Pro3 SDK with its z6iO3 table extension.

#include "Z6Pro3SDK.h"

#include "../src/Engine.h"

namespace {

qnd::sdksim::Engine& TheEngine()
{
    static qnd::sdksim::Engine engine(qnd::sdksim::Z6Pro3Variant());
    return engine;
}

} // namespace

// What the library shows: its C functions and its Control.
#pragma GCC visibility push(default)

namespace qnd::sdksim {
Control& Z6Pro3Control()
{
    return TheEngine();
}
} // namespace qnd::sdksim

#define SDK_FN(name) Z6PRO3_##name
using SdkDevice = Z6PRO3_Device_;
using SdkPoint = Z6PRO3_Point;
using SdkEventHandler = Z6PRO3_DeviceEventHandler;
using SdkRowCallback = Z6PRO3_ScanRowCallback;
#include "HandleExports.inc"

#pragma GCC visibility pop
