// The kl450 plug-in bundle's two exports.
#include "kl450.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(kl450)
