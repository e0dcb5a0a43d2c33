// The ColorTintoDisplayLite plug-in bundle's two exports.
#include "ctdl.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(ctdl)
