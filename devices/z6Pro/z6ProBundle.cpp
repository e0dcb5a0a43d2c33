// The z6Pro plug-in bundle's two exports.
#include "z6Pro.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(z6Pro)
