// The z6d2 plug-in bundle's two exports.
#include "z6d2.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(z6d2)
