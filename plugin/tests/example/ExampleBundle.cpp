// The example device class as a plug-in bundle, for the process-level tests.
#include "ExampleDevice.h"

#include "QuenraDevice/DevicePluginEntry.h"

QN_DEVICE_PLUGIN_EXPORTS(ExampleDevice)
