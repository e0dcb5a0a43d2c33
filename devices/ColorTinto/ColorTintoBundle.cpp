// The ColorTinto plug-in bundle's two exports.
#include "ColorTinto.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(ColorTinto)
