#pragma once

#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"

#include <cstddef>
#include <string>
#include <vector>

namespace QuenraDevice {

// One colour space's values of a measurement.
class ColorRepresentation
{
public:
    // A new, empty colour.
    ColorRepresentation();
    ColorRepresentation(ColorRepresentation&&) noexcept = default;

    // The colour space as the framework gives it (null when none).
    const char* colorSpace() const;
    void setColorSpace(const std::string& space);
    // Empty when absent or not a text.
    const char* attributeForKey(const std::string& key) const;
    void setAttributeForKey(const std::string& value, const std::string& key);
    // Replaces the values by the range, each stored as its shortest exact decimal text.
    template <typename Iterator> void setValues(Iterator first, Iterator last)
    {
        setValues(std::vector<double>(first, last));
    }
    void setValues(const std::vector<double>& values);
    // Appends the values in order.
    void values(std::vector<double>& out) const;

    QNMeasurementColorRef ref() const { return mObject.get(); }
    Object<QNMeasurementColorRef>& object() { return mObject; }

private:
    Object<QNMeasurementColorRef> mObject;
};

// A spectrophotometer's reading as every device class answers it: "Spectral", its values
// (the bands from 380 to 730 nm) and "Range" "380,730".
ColorRepresentation SpectralRepresentation(const float* values, std::size_t count);
// "Lab", its three values, under illuminant D50 ("Ill") and the 2° observer ("Obs").
ColorRepresentation LabRepresentation(const float* lab);

} // namespace QuenraDevice
