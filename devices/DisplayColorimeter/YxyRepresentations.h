#pragma once

// The colour representations of a colorimeter's Yxy reading. The luminance Y comes in
// the unit the library was asked for (cd/m² emissive, lux ambient); x and y are the
// chromaticities.

#include "Pim/PimContext.h"
#include "QuenraDevice/Measurement.h"

#include <string>

namespace DisplayColorimeter {

// The representations of a measurement: "yxY" and what follows it, or none at all (a
// measurement of a mode that has no colour).
enum class YxyCompanion
{
    None,        // no representation
    Tristimulus, // "yxY", then X, Y, Z
    Luminance,   // "yxY", then Y alone (ambient light in lux)
};

// A reading that can be turned into tristimulus values: every value finite and y not 0.
// A y of 0 would divide by zero and send infinities or NaN to the client.
bool IsUsableYxy(const dYxy& value);

// X = (x·Y)/y, Z = (Y/y)·((1 − x) − y): this association, so that results compare bit for
// bit with what display-calibration software computes from the same Yxy.
void TristimulusFromYxy(const dYxy& value, double& X, double& Y, double& Z);

// Appends "yxY" with (y, x, Y), then the companion under `companionSpace`; nothing for None.
void AddYxyRepresentations(QuenraDevice::Measurement& measurement, const dYxy& value, YxyCompanion companion,
                           const std::string& companionSpace);

} // namespace DisplayColorimeter
