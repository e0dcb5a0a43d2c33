/*
 * Builds a measurement's colour representations from a Yxy reading. IsUsableYxy guards the
 * division by y that TristimulusFromYxy performs, so callers check it first, as AddYxyMeasurement
 * does.
 */
#include "YxyRepresentations.h"

#include "QuenraDevice/ColorRepresentation.h"

#include <cmath>

namespace DisplayColorimeter {

bool IsUsableYxy(const dYxy& value)
{
    return std::isfinite(value.Y) && std::isfinite(value.x) && std::isfinite(value.y) && value.y != 0.0;
}

void TristimulusFromYxy(const dYxy& value, double& X, double& Y, double& Z)
{
    X = (value.x * value.Y) / value.y;
    Y = value.Y;
    // For example, Y = 100, x = 0.3127 and y = 0.329 give X ≈ 95.05 and Z ≈ 303.95 × 0.3583 ≈
    // 108.91.
    Z = (value.Y / value.y) * ((1.0 - value.x) - value.y);
}

void AddYxyRepresentations(QuenraDevice::Measurement& measurement, const dYxy& value, YxyCompanion companion,
                           const std::string& companionSpace)
{
    if (companion == YxyCompanion::None)
        return;
    QuenraDevice::ColorRepresentation yxY;
    yxY.setColorSpace("yxY");
    // The values are stored as y, x, Y, the same order as the space name.
    yxY.setValues({value.y, value.x, value.Y});
    measurement.addColorRepresentation(yxY);

    QuenraDevice::ColorRepresentation second;
    second.setColorSpace(companionSpace);
    if (companion == YxyCompanion::Tristimulus) {
        double X = 0, Y = 0, Z = 0;
        TristimulusFromYxy(value, X, Y, Z);
        second.setValues({X, Y, Z});
    } else {
        second.setValues({value.Y});
    }
    measurement.addColorRepresentation(second);
}

} // namespace DisplayColorimeter
