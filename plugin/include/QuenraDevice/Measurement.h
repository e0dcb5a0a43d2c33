#pragma once

#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"

#include <string>

namespace QuenraDevice {

class ColorRepresentation;

// One measurement: its mode and its colours.
class Measurement
{
public:
    // A new, empty measurement.
    Measurement();
    // Keeps an owned reference (QNMeasurementCreate) as its one reference.
    explicit Measurement(QNMeasurementRef owned);
    Measurement(Measurement&&) noexcept = default;

    // Empty when none.
    const char* mode() const;
    void setMode(const std::string& mode);
    void addColorRepresentation(const ColorRepresentation& color);
    void colorRepresentationAtIndex(unsigned index, ColorRepresentation& out) const;
    void colorRepsentationForColorSpace(const std::string& space, ColorRepresentation& out) const;

    QNMeasurementRef ref() const { return mObject.get(); }
    Object<QNMeasurementRef>& object() { return mObject; }

private:
    Object<QNMeasurementRef> mObject;
};

// A set of measurements, in order.
class MeasurementSet
{
public:
    MeasurementSet(MeasurementSet&&) noexcept = default;

    void measurementAtIndex(unsigned index, Measurement& out) const;
    // How many measurements the set holds.
    long count() const;

    QNMeasurementSetRef ref() const { return mObject.get(); }

protected:
    explicit MeasurementSet(Object<QNMeasurementSetRef> object) : mObject(std::move(object)) {}
    Object<QNMeasurementSetRef> mObject;
};

class MutableMeasurementSet : public MeasurementSet
{
public:
    // A new, empty set.
    MutableMeasurementSet();
    MutableMeasurementSet(MutableMeasurementSet&&) noexcept = default;

    void addMeasurement(const Measurement& measurement);
};

} // namespace QuenraDevice
