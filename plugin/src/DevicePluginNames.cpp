/*
 * Defines the measurement-mode names as fixed C strings, each text equal to its constant's name
 * after the MeasurementMode prefix.
 */
#include "QuenraDevice/DevicePluginNames.h"

namespace QuenraDevice {

const char* const MeasurementModeUnknown = "Unknown";
const char* const MeasurementModeReflective = "Reflective";
const char* const MeasurementModeEmissive = "Emissive";
const char* const MeasurementModeAmbient = "Ambient";
const char* const MeasurementModeOBC = "OBC";

} // namespace QuenraDevice
