/*
 * Wraps one framework measurement colour. The constructor creates an empty colour and keeps the
 * Create result as its only reference. The getters answer null or empty when nothing is held, as
 * after a move, while the setters pass straight to the framework. SpectralRepresentation and
 * LabRepresentation build a finished reading from a float array, taking the colour space and
 * attribute texts from one process-wide set of constants.
 */
#include "QuenraDevice/ColorRepresentation.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"
#include "WrapperText.h"

namespace QuenraDevice {

ColorRepresentation::ColorRepresentation()
    : mObject(Object<QNMeasurementColorRef>::adopt(QNMeasurementColorCreate()))
{
}

const char* ColorRepresentation::colorSpace() const
{
    return mObject ? TextOrNull(QNMeasurementColorGetColorSpace(mObject.get())) : nullptr;
}

void ColorRepresentation::setColorSpace(const std::string& space)
{
    TemporaryString text(space);
    QNMeasurementColorSetColorSpace(mObject.get(), text.get());
}

const char* ColorRepresentation::attributeForKey(const std::string& key) const
{
    // A moved-from colour answers the empty text here, while colorSpace answers null in the same
    // case.
    if (!mObject)
        return "";
    TemporaryString text(key);
    return TextOrEmpty(QNMeasurementColorGetAttribute(mObject.get(), text.get()));
}

void ColorRepresentation::setAttributeForKey(const std::string& value, const std::string& key)
{
    TemporaryString keyText(key);
    TemporaryString valueText(value);
    QNMeasurementColorSetAttribute(mObject.get(), keyText.get(), valueText.get());
}

void ColorRepresentation::setValues(const std::vector<double>& values)
{
    // An empty vector passes a count of 0 along with whatever data() gives for it.
    QNMeasurementColorSetValuesFromDoubles(mObject.get(), values.data(), static_cast<long>(values.size()));
}

// Appends to `out` and never clears it, so a caller reusing a vector must empty it first.
void ColorRepresentation::values(std::vector<double>& out) const
{
    if (!mObject)
        return;
    // The Copy result is owned here and is released once after the loop.
    QNArrayRef array = QNMeasurementColorCopyValues(mObject.get());
    if (!array)
        return;
    const long count = QNArrayGetCount(array);
    for (long i = 0; i < count; ++i) {
        QNStringRef text = QNDynamicCast(QNArrayGetValueAtIndex(array, i), QNStringRef);
        // An element that is not a string is read as 0.0 rather than skipped, so each value keeps
        // its index. For example, elements {"1.5", a number, "2"} give 1.5, 0.0, 2.0.
        out.push_back(text ? QNStringGetDoubleValue(text) : 0.0);
    }
    QNRelease(array);
}

namespace {

// Texts every reading repeats: the process's constants, made once, never released.
struct ReadingConstants
{
    QNStringRef spectral = QNConstStringCreateWithCString("Spectral");
    QNStringRef rangeKey = QNConstStringCreateWithCString("Range");
    QNStringRef range = QNConstStringCreateWithCString("380,730");
    QNStringRef lab = QNConstStringCreateWithCString("Lab");
    QNStringRef illuminantKey = QNConstStringCreateWithCString("Ill");
    QNStringRef illuminant = QNConstStringCreateWithCString("D50");
    QNStringRef observerKey = QNConstStringCreateWithCString("Obs");
    QNStringRef observer = QNConstStringCreateWithCString("2");
};

// The function-local static is built on first use, and C++ makes that first initialisation
// thread-safe. It is never destroyed before exit, so the texts' references are kept for the whole
// process.
const ReadingConstants& Constants()
{
    static const ReadingConstants constants;
    return constants;
}

// A reading's values as numbers, without a container of its own for the few a reading has.
void SetFloatValues(QNMeasurementColorRef color, const float* values, std::size_t count)
{
    constexpr std::size_t kOnStack = 64;
    double onStack[kOnStack] = {};
    std::vector<double> onHeap;
    double* numbers = onStack;
    // Up to 64 values are converted in the stack buffer; more go to the heap. For example, Lab's 3
    // values stay on the stack, while 100 values resize onHeap to 100 and write there.
    if (count > kOnStack) {
        onHeap.resize(count);
        numbers = onHeap.data();
    }
    for (std::size_t i = 0; i < count; ++i)
        numbers[i] = static_cast<double>(values[i]);
    QNMeasurementColorSetValuesFromDoubles(color, numbers, static_cast<long>(count));
}

} // namespace

// Reads exactly `count` floats from `values`. The Range attribute is the same constant text
// whatever `count` is.
ColorRepresentation SpectralRepresentation(const float* values, std::size_t count)
{
    const ReadingConstants& texts = Constants();
    ColorRepresentation color;
    QNMeasurementColorSetColorSpace(color.ref(), texts.spectral);
    SetFloatValues(color.ref(), values, count);
    QNMeasurementColorSetAttribute(color.ref(), texts.rangeKey, texts.range);
    return color;
}

// Reads three floats from `lab`, so the caller must pass at least three.
ColorRepresentation LabRepresentation(const float* lab)
{
    const ReadingConstants& texts = Constants();
    ColorRepresentation color;
    QNMeasurementColorSetColorSpace(color.ref(), texts.lab);
    SetFloatValues(color.ref(), lab, 3);
    QNMeasurementColorSetAttribute(color.ref(), texts.illuminantKey, texts.illuminant);
    QNMeasurementColorSetAttribute(color.ref(), texts.observerKey, texts.observer);
    return color;
}

} // namespace QuenraDevice
