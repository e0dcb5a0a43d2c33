/*
 * Wraps the framework's measurement and measurement-set objects: a measurement holds a mode string
 * and colour representations found by index or colour space, and a set holds measurements. Readers
 * fill a caller's wrapper from the framework's object or clear it when none exists. Reads tolerate
 * an empty wrapper, while setters and adders pass the handle straight through.
 */
#include "QuenraDevice/Measurement.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/QNMeasurement.h"
#include "WrapperText.h"

namespace QuenraDevice {

namespace {

// The lookups' results are taken as borrowed, not adopted, and a null result clears `out` so it
// never keeps an earlier object.
template <typename T> void Fill(Object<T>& out, T ref)
{
    if (ref)
        out.takeBorrowed(ref);
    else
        out.clear();
}

} // namespace

Measurement::Measurement() : mObject(Object<QNMeasurementRef>::adopt(QNMeasurementCreate())) {}

// Adopts `owned` without retaining it; the caller gives up its reference.
Measurement::Measurement(QNMeasurementRef owned) : mObject(Object<QNMeasurementRef>::adopt(owned)) {}

const char* Measurement::mode() const
{
    return mObject ? TextOrEmpty(QNMeasurementGetMode(mObject.get())) : "";
}

void Measurement::setMode(const std::string& mode)
{
    TemporaryString text(mode);
    QNMeasurementSetMode(mObject.get(), text.get());
}

void Measurement::addColorRepresentation(const ColorRepresentation& color)
{
    QNMeasurementAddColor(mObject.get(), color.ref());
}

void Measurement::colorRepresentationAtIndex(unsigned index, ColorRepresentation& out) const
{
    Fill(out.object(), mObject ? QNMeasurementGetColorAtIndex(mObject.get(), index) : nullptr);
}

void Measurement::colorRepsentationForColorSpace(const std::string& space, ColorRepresentation& out) const
{
    TemporaryString text(space);
    Fill(out.object(), mObject ? QNMeasurementGetColorForColorSpace(mObject.get(), text.get()) : nullptr);
}

void MeasurementSet::measurementAtIndex(unsigned index, Measurement& out) const
{
    Fill(out.object(), mObject ? QNMeasurementSetGetMeasurementAtIndex(mObject.get(), index) : nullptr);
}

// Zero for an empty wrapper.
long MeasurementSet::count() const
{
    return mObject ? QNMeasurementSetGetCount(mObject.get()) : 0;
}

MutableMeasurementSet::MutableMeasurementSet()
    : MeasurementSet(Object<QNMeasurementSetRef>::adopt(QNMeasurementSetCreate()))
{
}

void MutableMeasurementSet::addMeasurement(const Measurement& measurement)
{
    QNMeasurementSetAddMeasurement(mObject.get(), measurement.ref());
}

} // namespace QuenraDevice
