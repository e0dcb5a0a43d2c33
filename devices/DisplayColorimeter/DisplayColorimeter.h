#pragma once

// What the display colorimeters' device classes share beside their class: the measurement
// of a Yxy reading, and the framework's whole-text readers their attribute texts go through.

#include "YxyRepresentations.h"

#include "QuenraDevice/DevicePlugin.h"
#include "QuenraDevice/NumberText.h"

#include <string>

namespace DisplayColorimeter {

// Appends a measurement of `measurementMode` with the Yxy and its companion to `set`;
// -501 (nothing appended) for a reading with y = 0 or a value that is not finite.
QuenraDevice::Error AddYxyMeasurement(QuenraDevice::MutableMeasurementSet& set, const dYxy& value,
                                      const char* measurementMode, YxyCompanion companion,
                                      const std::string& companionSpace);

using QuenraDevice::ParseWholeFiniteDouble;
using QuenraDevice::ParseWholeInt32;

} // namespace DisplayColorimeter
