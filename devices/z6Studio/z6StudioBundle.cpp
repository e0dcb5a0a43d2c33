// The z6Studio plug-in bundle's two exports.
#include "z6Studio.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(z6Studio)
