// Every function the plug-ins call is exported by its library, with the shape
// they call it with.

#include "ColorTintoSDK.h"
#include "Z6Pro3SDK.h"
#include "Z6ProSDK.h"
#include "Z6StudioSDK.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>
#include <vector>

namespace {

// Exact type identity, so any difference in return type, parameter types or calling shape fails
// the static_asserts below at compile time rather than at run time.
template <class Function, class Expected> constexpr bool kShape = std::is_same_v<Function, Expected>;

// The signatures the plug-ins are written against.
static_assert(kShape<decltype(&Z6PRO3_GetDevices), int (*)(Z6PRO3_Device_***, int*)>);
// GetOptionD returns the value as a string. GetOption, which follows, is the buffer form: a caller
// buffer and an int* for its size.
static_assert(kShape<decltype(&Z6PRO3_GetOptionD), const char* (*)(Z6PRO3_Device_*, const char*)>);
static_assert(kShape<decltype(&Z6PRO3_GetOption), int (*)(Z6PRO3_Device_*, const char*, char*, int*)>);
static_assert(kShape<decltype(&Z6PRO3_SetOption), int (*)(Z6PRO3_Device_*, const char*, const char*)>);
static_assert(kShape<decltype(&Z6PRO3_GetGlobalOptionD), const char* (*)(const char*)>);
static_assert(kShape<decltype(&Z6PRO3_SetGlobalOption), int (*)(const char*, const char*)>);
static_assert(kShape<decltype(&Z6PRO3_RegisterDeviceEventHandler),
                     int (*)(void (*)(Z6PRO3_Device_*, unsigned, void*), void*)>);
// Points go in by value and come out through a pointer.
static_assert(kShape<decltype(&Z6PRO3_SetPosition), int (*)(Z6PRO3_Device_*, Z6PRO3_Point)>);
static_assert(kShape<decltype(&Z6PRO3_GetPosition), int (*)(Z6PRO3_Device_*, Z6PRO3_Point*)>);
static_assert(kShape<decltype(&Z6PRO3_GetSpectrum), int (*)(Z6PRO3_Device_*, float*, int)>);
static_assert(kShape<decltype(&Z6PRO3_GetTriStimulus), int (*)(Z6PRO3_Device_*, float*, int)>);
static_assert(kShape<decltype(&Z6PRO3_GetNumberOfAvailableSamples), int (*)(Z6PRO3_Device_*)>);
static_assert(kShape<decltype(&Z6PRO3_Scan), int (*)(Z6PRO3_Device_*, Z6PRO3_Point, Z6PRO3_Point)>);
// ScanChart takes two int, two callbacks that return int, a user pointer and three points.
static_assert(kShape<decltype(&Z6PRO3_ScanChart),
                     int (*)(Z6PRO3_Device_*, int, int, int (*)(Z6PRO3_Device_*, unsigned, void*),
                             int (*)(Z6PRO3_Device_*, unsigned, void*), void*, Z6PRO3_Point, Z6PRO3_Point,
                             Z6PRO3_Point)>);
static_assert(kShape<decltype(&Z6_GetDevices), int (*)(Z6_Device_***, int*)>);
static_assert(kShape<decltype(&Z6_Scan), int (*)(Z6_Device_*, Z6_Point, Z6_Point)>);
static_assert(kShape<decltype(&Z6_ScanChart),
                     int (*)(Z6_Device_*, int, int, int (*)(Z6_Device_*, unsigned, void*),
                             int (*)(Z6_Device_*, unsigned, void*), void*, Z6_Point, Z6_Point, Z6_Point)>);
static_assert(
    kShape<decltype(&Z6_RegisterDeviceEventHandler), int (*)(void (*)(Z6_Device_*, unsigned, void*), void*)>);
// The plug-ins rely on a point being exactly two packed floats.
static_assert(sizeof(Z6PRO3_Point) == 2 * sizeof(float) && sizeof(Z6_Point) == 2 * sizeof(float));
// The single-instrument SDKs take no device argument.
static_assert(kShape<decltype(&Z6STUDIO_GetOption), const char* (*)(const char*)>);
static_assert(kShape<decltype(&Z6STUDIO_AddDeviceMessageHandler),
                     int (*)(void (*)(Z6STUDIO_DeviceMessage, const char*, void*), void*)>);
static_assert(kShape<decltype(&Z6STUDIO_GetNumberOfAvailableSamples), int (*)()>);
static_assert(kShape<decltype(&Z6STUDIO_GetSpectrum), int (*)(float*, int)>);
// TINTO counts samples and sizes buffers in std::int64_t, where Z6STUDIO uses int.
static_assert(kShape<decltype(&TINTO_GetNumberOfAvailableSamples), std::int64_t (*)()>);
static_assert(kShape<decltype(&TINTO_GetSpectrum), int (*)(float*, std::int64_t)>);
static_assert(kShape<decltype(&TINTO_GetTriStimulus), int (*)(float*, std::int64_t)>);
static_assert(kShape<decltype(&TINTO_RemoveDeviceMessageHandler),
                     int (*)(void (*)(TINTO_DeviceMessage, const char*, void*))>);

// One shared library to load, the prefix its exports carry, and the function names to look up
// after that prefix.
struct Library
{
    const char* path;
    const char* prefix;
    std::vector<const char*> functions;
};

// Shared by the two handle-style libraries, Z6PRO3_ and Z6_.
const std::vector<const char*> kHandleFunctions = {"RegisterTableExtensions",
                                                   "GetDevices",
                                                   "OpenDevice",
                                                   "CloseDevice",
                                                   "GetGlobalOptionD",
                                                   "SetGlobalOption",
                                                   "GetOptionD",
                                                   "SetOption",
                                                   "RegisterDeviceEventHandler",
                                                   "MoveToHomePosition",
                                                   "SetPosition",
                                                   "GetPosition",
                                                   "Calibrate",
                                                   "TriggerMeasurement",
                                                   "GetNumberOfAvailableSamples",
                                                   "GetSpectrum",
                                                   "GetTriStimulus",
                                                   "Scan",
                                                   "ScanChart"};
// Shared by the two single-instrument libraries, Z6STUDIO_ and TINTO_.
const std::vector<const char*> kSingleFunctions = {"IsConnected",
                                                   "GetOption",
                                                   "SetOption",
                                                   "AddDeviceMessageHandler",
                                                   "RemoveDeviceMessageHandler",
                                                   "Calibrate",
                                                   "TriggerMeasurement",
                                                   "GetNumberOfAvailableSamples",
                                                   "GetSpectrum",
                                                   "GetTriStimulus",
                                                   "GetSensorPosition"};

// Takes the list by value, so the shared list is left as it is.
std::vector<const char*> With(std::vector<const char*> functions, const char* extra)
{
    functions.push_back(extra);
    return functions;
}

} // namespace

TEST(SdkFunctionTable, EveryLibraryExportsEveryFunctionThePlugInsCall)
{
    // Only Z6PRO3 is expected to export the buffer form of GetOption.
    const Library libraries[] = {
        {QND_Z6PRO3SDK_PATH, "Z6PRO3_", With(kHandleFunctions, "GetOption")}, // the buffer form, z6Pro3 only
        {QND_Z6PROSDK_PATH, "Z6_", kHandleFunctions},
        {QND_Z6STUDIOSDK_PATH, "Z6STUDIO_", kSingleFunctions},
        {QND_COLORTINTOSDK_PATH, "TINTO_", kSingleFunctions},
    };
    for (const auto& library : libraries) {
        SCOPED_TRACE(library.path);
        // RTLD_NOW resolves every symbol at load, so an unresolved import fails here instead of at
        // first call. RTLD_LOCAL keeps one library's symbols out of the others' lookups.
        void* handle = dlopen(library.path, RTLD_NOW | RTLD_LOCAL);
        // ASSERT ends the test at the first library that cannot load, so the libraries after it go
        // unchecked.
        ASSERT_NE(handle, nullptr) << dlerror();
        for (const char* function : library.functions) {
            const std::string name = std::string(library.prefix) + function;
            // EXPECT lets the loop continue, so every missing export is reported in one run.
            EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
        }
        dlclose(handle);
    }
}
