// Bundle information comes from files in plug-in folders: reading it must refuse
// anything malformed without crashing.
#include "QuenraDevice/QNLibrary.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QNRelease(QuenraDevice::CopyBundleInfo(data, size, nullptr));
    return 0;
}
