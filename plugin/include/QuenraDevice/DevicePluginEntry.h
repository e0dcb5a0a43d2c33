#pragma once

// The two exports of a plug-in bundle, for a device class T constructed from
// (device path, bundle path, instance identifier):
//
//     QN_DEVICE_PLUGIN_EXPORTS(MyDeviceClass)

#include "QuenraDevice/DevicePlugin.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"

namespace QuenraDevice {

// Constructs T from the entry's arguments and runs it; answers its exit code. With fewer
// than 2 arguments it answers 1. The instance is not released: the process ends with it.
template <typename T> int DevicePluginRunEntry(int count, const char** arguments)
{
    if (count < 2 || !arguments || !arguments[0] || !arguments[1])
        return 1;
    QNStringRef devicePath = QNStringCreateWithCString(arguments[0]);
    QNStringRef bundlePath = QNStringCreateWithCString(arguments[1]);
    QNStringRef instance = QNStringCreateWithCString(count > 2 && arguments[2] ? arguments[2] : "");
    T* plugin = new T(devicePath, bundlePath, instance);
    QNRelease(devicePath);
    QNRelease(bundlePath);
    QNRelease(instance);
    const int result = __InternalDevicePluginRunWithInstance(plugin, count, arguments);
    QNLogInfo("[DevicePluginEntry] - Exiting with code %d\n", result);
    return result;
}

// A copy of a throwaway T's information dictionary, owned by the caller.
template <typename T> QNDictionaryRef DevicePluginCopyDeviceInfoOf()
{
    T* plugin = new T(nullptr, nullptr, nullptr);
    QNDictionaryRef copy = static_cast<QNDictionaryRef>(
        __QNDynamicCastHelper(QNCopy(plugin->deviceInfoDictionary()), "QNDictionaryRef"));
    plugin->release();
    return copy;
}

} // namespace QuenraDevice

#define QN_DEVICE_PLUGIN_EXPORTS(DeviceClass)                                                                \
    extern "C" __attribute__((visibility("default"))) int DevicePluginEntry(int count,                       \
                                                                            const char** arguments)          \
    {                                                                                                        \
        return ::QuenraDevice::DevicePluginRunEntry<DeviceClass>(count, arguments);                          \
    }                                                                                                        \
    extern "C" __attribute__((visibility("default"))) QNDictionaryRef DevicePluginCopyDeviceInfo(void)       \
    {                                                                                                        \
        return ::QuenraDevice::DevicePluginCopyDeviceInfoOf<DeviceClass>();                                  \
    }
