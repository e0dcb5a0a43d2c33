#pragma once

#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"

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

} // namespace QuenraDevice
