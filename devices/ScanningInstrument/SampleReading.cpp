// A reading of the SDK's samples made into a measurement set: two representations (the
// spectrum and its Lab) per sample and result index, with the index's attributes.

#include "SampleReading.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/Measurement.h"
#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"

#include <algorithm>
#include <cstdio>

using namespace QuenraDevice;

namespace {

constexpr int kSpectrumValues = 36;

// One framework string for a whole reading: every attribute dictionary that holds it
// retains it, where a string pair made per attribute would be thrown away at once.
class SharedText
{
public:
    explicit SharedText(const char* text)
        : mObject(Object<QNStringRef>::adopt(QNStringCreateWithCString(text)))
    {
    }
    explicit SharedText(const std::string& text) : SharedText(text.c_str()) {}
    QNStringRef get() const { return mObject.get(); }

private:
    Object<QNStringRef> mObject;
};

// The keys and fixed texts of every representation a reading makes: the process's
// constants, made once and never counted, so that the thousands of attributes of a chart
// take no reference of them.
struct ReadingTexts
{
    QNStringRef illuminationModeKey = QNConstStringCreateWithCString("IlluminationMode");
    QNStringRef illuminationKey = QNConstStringCreateWithCString("Illumination");
    QNStringRef rowKey = QNConstStringCreateWithCString("Row");
    QNStringRef columnKey = QNConstStringCreateWithCString("Column");
    QNStringRef spotIndexKey = QNConstStringCreateWithCString("SpotIndex");
    QNStringRef spotIndex = QNConstStringCreateWithCString("0");
    QNStringRef geometryKey = QNConstStringCreateWithCString("Geometry");
};

const ReadingTexts& Texts()
{
    static const ReadingTexts texts;
    return texts;
}

std::string Decimal(int value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%d", value);
    return text;
}

} // namespace

long SampleReading::measurementCount() const
{
    std::size_t most = 0;
    for (const Index& index : indexes)
        most = std::max(most, index.samples.size());
    return static_cast<long>(most);
}

void AddReadingToMeasurementSet(const SampleReading& reading, MutableMeasurementSet& set, bool reversed,
                                int row, int column)
{
    const ReadingTexts& texts = Texts();
    const SharedText rowText(Decimal(row));
    const SharedText mode(reading.mode);
    std::vector<Measurement> measurements;
    measurements.reserve(static_cast<std::size_t>(reading.measurementCount()));

    for (const SampleReading::Index& index : reading.indexes) {
        const int count = static_cast<int>(index.samples.size());
        const SharedText illumination(index.illuminationMode);
        const SharedText indexText(index.name);
        const SharedText geometry(index.geometry);
        int columnNumber = column != -1 ? column : reversed ? count - 1 : 0;
        for (int i = 0; i < count; ++i) {
            const SampleReading::Sample& sample = index.samples[static_cast<std::size_t>(i)];
            if (measurements.size() <= static_cast<std::size_t>(i)) {
                measurements.emplace_back();
                QNMeasurementSetMode(measurements.back().ref(), mode.get());
            }
            const SharedText columnText(Decimal(columnNumber));
            // The reading's attributes after the colour's own, in this order.
            auto addAttributes = [&](QNMeasurementColorRef color) {
                QNMeasurementColorSetAttribute(color, texts.illuminationModeKey, illumination.get());
                QNMeasurementColorSetAttribute(color, texts.illuminationKey, indexText.get());
                if (row != -1) {
                    QNMeasurementColorSetAttribute(color, texts.rowKey, rowText.get());
                    QNMeasurementColorSetAttribute(color, texts.columnKey, columnText.get());
                    QNMeasurementColorSetAttribute(color, texts.spotIndexKey, texts.spotIndex);
                }
                QNMeasurementColorSetAttribute(color, texts.geometryKey, geometry.get());
            };
            const ColorRepresentation spectral = SpectralRepresentation(sample.spectrum, kSpectrumValues);
            addAttributes(spectral.ref());
            // The Lab read's attributes: no range.
            const ColorRepresentation lab = LabRepresentation(sample.lab);
            addAttributes(lab.ref());

            QNMeasurementRef measurement = measurements[static_cast<std::size_t>(i)].ref();
            QNMeasurementAddColor(measurement, spectral.ref());
            QNMeasurementAddColor(measurement, lab.ref());
            columnNumber += reversed ? -1 : 1;
        }
    }
    // A reversed row came from its far end: the set is in the chart's order.
    if (reversed)
        for (auto it = measurements.rbegin(); it != measurements.rend(); ++it)
            set.addMeasurement(*it);
    else
        for (const Measurement& measurement : measurements)
            set.addMeasurement(measurement);
}
