// The z6Pro3 plug-in bundle's two exports.
#include "z6Pro3.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(z6Pro3)
