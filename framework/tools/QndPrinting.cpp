// How qnd shows what the service says: instruments, responses and measurements, each number
// with the digits its type holds.

#include "Qnd.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>

namespace qnd {

namespace {

// What tells the colours of one measurement apart (a z6Pro3 measures each patch under
// several illuminations, each its own Lab and spectrum), shown before the values.
constexpr const char* kWhatItIs[] = {"Illumination", "IlluminationMode", "Geometry", "SpotIndex", "Ill",
                                     "Obs"};
// Where it was measured, shown after them: a table's head position has no values but these,
// a chart's patch its row and column.
constexpr const char* kWhereMeasured[] = {"x", "y", "Row", "Column"};
// A spectrum's wavelengths ("380,730"), shown as its range.
constexpr const char* kRange = "Range";
// How the instrument lit a sample and looked at it: a z6Pro3 labels every reading so, but a
// display's or the room's light (an emissive or ambient reading) was lit by neither.
constexpr const char* kReflectanceOnly[] = {"Illumination", "IlluminationMode", "Geometry"};
// A table's head position in a single reflectance mode: the reading is where the head is.
constexpr const char* kPosition = "Position";

// "380-730 nm every 10 nm" for a spectrum of `count` values over its "Range" ("380,730");
// empty when it carries none that can be read.
std::string SpectralRange(QNMeasurementColorRef color, long count)
{
    QNStringRef range = QNDynamicCast(QNMeasurementColorGetAttribute(color, Make(kRange)), QNStringRef);
    const std::string text = range ? QuenraDevice::StringText(range) : std::string();
    const std::size_t comma = text.find(',');
    double first = 0;
    double last = 0;
    if (comma == std::string::npos || count < 2 ||
        !QuenraDevice::ParseWholeFiniteDouble(std::string_view(text).substr(0, comma), first) ||
        !QuenraDevice::ParseWholeFiniteDouble(std::string_view(text).substr(comma + 1), last) ||
        last <= first)
        return std::string();
    return NumberText(first) + "-" + NumberText(last) + " nm every " +
           NumberText((last - first) / static_cast<double>(count - 1)) + " nm";
}

template <std::size_t N> bool IsOneOf(const std::string& key, const char* const (&keys)[N])
{
    return std::find(std::begin(keys), std::end(keys), key) != std::end(keys);
}

// Every attribute of a colour but where it was measured, as "KEY=VALUE, ...": what tells
// its colours apart first, then the rest in the order the instrument set them (a KL450's
// aperture, the deck and colour a fandeck matched). A spectrum's range is left out when
// its wavelengths were shown from it.
std::string LabelsText(QNMeasurementColorRef color, bool rangeShown, bool ownLight)
{
    std::string labels;
    const auto add = [&labels](const std::string& key, QNTypeRef value) {
        labels += (labels.empty() ? "" : ", ") + key + "=" + ValueText(value);
    };
    for (const char* key : kWhatItIs)
        if (QNTypeRef label = QNMeasurementColorGetAttribute(color, Make(key)))
            if (!(ownLight && IsOneOf(key, kReflectanceOnly)))
                add(key, label);
    const QuenraDevice::Held<QNArrayRef> keys(QNMeasurementColorCopyAttributeKeys(color));
    for (long i = 0; i < QNArrayGetCount(keys.get()); ++i) {
        QNStringRef key = QNDynamicCast(QNArrayGetValueAtIndex(keys.get(), i), QNStringRef);
        const std::string name = key ? QuenraDevice::StringText(key) : std::string();
        if (name.empty() || IsOneOf(name, kWhatItIs) || IsOneOf(name, kWhereMeasured) ||
            (rangeShown && name == kRange) || (ownLight && IsOneOf(name, kReflectanceOnly)))
            continue;
        add(name, QNMeasurementColorGetAttribute(color, key));
    }
    return labels;
}

} // namespace

std::string Text(QNTypeRef value)
{
    if (!value)
        return std::string();
    QNStringRef description = QNCopyDescription(value);
    std::string text = description ? QNStringGetCString(description) : "";
    QNRelease(description);
    return text;
}

std::string NumberText(double value)
{
    const float single = static_cast<float>(value);
    if (!std::isfinite(value) || static_cast<double>(single) != value)
        return QuenraDevice::FormatDouble(value);
    // Without a format, to_chars writes the shortest text that reads back as the same
    // float, whatever the locale.
    char text[32];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, single);
    return std::string(text, result.ptr);
}

std::string ValueText(QNTypeRef value)
{
    if (QNStringRef string = QNDynamicCast(value, QNStringRef)) {
        // A reading's numbers travel as the shortest texts of doubles; a colorimeter's own
        // text ("1.000") is shown as it wrote it.
        const std::string text = QuenraDevice::StringText(string);
        double number = 0;
        if (QuenraDevice::ParseWholeFiniteDouble(text, number) && QuenraDevice::FormatDouble(number) == text)
            return NumberText(number);
        return text;
    }
    if (QNNumberRef number = QNDynamicCast(value, QNNumberRef))
        return QNNumberIsFloatType(number) ? NumberText(QNNumberGetDouble(number))
                                           : QuenraDevice::FormatInteger(QNNumberGetInteger(number));
    return Text(value);
}

void PrintDevice(QNDeviceRef device)
{
    std::printf("%s\n", QuenraDevice::StringText(QNDeviceGetName(device)).c_str());
    std::printf("  serial: %s\n", QuenraDevice::StringText(QNDeviceGetSerialNumber(device)).c_str());
    std::printf("  path: %s\n", QuenraDevice::StringText(QNDeviceGetPath(device)).c_str());
    std::printf("  proxy: %s, enabled: %s, available: %s, connected: %s\n",
                QNDeviceGetIsProxy(device) ? "yes" : "no", QNDeviceGetEnabled(device) ? "yes" : "no",
                QNDeviceGetAvailable(device) ? "yes" : "no", QNDeviceGetConnected(device) ? "yes" : "no");
    std::printf("  calibration status: %d, software measurement: %s\n", QNDeviceGetCalibrationStatus(device),
                QNDeviceGetSoftwareMeasureAvailable(device) ? "yes" : "no");
    std::printf("  mode: %s, modes: %s\n", QuenraDevice::StringText(QNDeviceGetMode(device)).c_str(),
                Text(QNDeviceGetModes(device)).c_str());
    if (QNStringRef holder = QNDeviceGetLockHolder(device))
        std::printf("  locked by: %s\n", QuenraDevice::StringText(holder).c_str());
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    QNArrayRef keys = attributes ? QNDictionaryCopyAllKeys(attributes) : nullptr;
    for (long i = 0; keys && i < QNArrayGetCount(keys); ++i) {
        QNTypeRef key = QNArrayGetValueAtIndex(keys, i);
        const std::string name = QuenraDevice::StringText(static_cast<QNStringRef>(key));
        // The service's identifier of the plug-in's run, for its own bookkeeping.
        if (name == "_sid_")
            continue;
        std::printf("  %s = %s\n", name.c_str(), Text(QNDictionaryGetObjectForKey(attributes, key)).c_str());
    }
    QNRelease(keys);
}

std::string MeasurementsText(QNMeasurementSetRef set)
{
    std::string out;
    for (long m = 0; m < QNMeasurementSetGetCount(set); ++m) {
        QNMeasurementRef measurement = QNMeasurementSetGetMeasurementAtIndex(set, static_cast<unsigned>(m));
        const auto colors = static_cast<unsigned>(std::max(0L, QNMeasurementGetColorCount(measurement)));
        bool position = false;
        for (unsigned c = 0; c < colors; ++c)
            position = position || QuenraDevice::StringText(QNMeasurementColorGetColorSpace(
                                       QNMeasurementGetColorAtIndex(measurement, c))) == kPosition;
        std::string mode = QuenraDevice::StringText(QNMeasurementGetMode(measurement));
        if (mode.empty() && position)
            mode = "position of the head";
        const bool ownLight = mode == "Emissive" || mode == "Ambient";
        out += "measurement " + std::to_string(m) + ": " + mode + "\n";
        for (unsigned c = 0; c < colors; ++c) {
            QNMeasurementColorRef color = QNMeasurementGetColorAtIndex(measurement, c);
            const QuenraDevice::Held<QNArrayRef> values(QNMeasurementColorCopyValues(color));
            const long count = QNArrayGetCount(values.get());
            const std::string space = QuenraDevice::StringText(QNMeasurementColorGetColorSpace(color));
            // The position travels twice (once in a colour named a spectrum, for callers that
            // read it there) and is one position, shown as such.
            if (position && count == 0 && space != kPosition)
                continue;
            std::string line = "  " + space;
            const std::string range = SpectralRange(color, count);
            if (!range.empty())
                line += " " + range;
            const std::string labels = LabelsText(color, !range.empty(), ownLight);
            if (!labels.empty())
                line += " (" + labels + ")";
            line += ":";
            for (long v = 0; v < count; ++v)
                line += " " + ValueText(QNArrayGetValueAtIndex(values.get(), v));
            for (const char* key : kWhereMeasured)
                if (QNTypeRef place = QNMeasurementColorGetAttribute(color, Make(key)))
                    line += std::string(" ") + key + "=" + ValueText(place);
            out += line + "\n";
        }
    }
    return out;
}

void PrintResponse(QNDeviceCommandResponseRef response)
{
    std::printf("code: %d\n", QNDeviceCommandResponseGetCode(response));
    std::printf("message: %s\n",
                QuenraDevice::StringText(QNDeviceCommandResponseGetMessage(response)).c_str());
    if (QNDataRef data = QNDeviceCommandResponseGetData(response)) {
        std::printf("data: %lu bytes\n", QNDataGetLength(data));
        // A coded answer (a file list, a name) is shown as what it holds.
        QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithData(data);
        if (QNDynamicCast(decoded, QNArrayRef) || QNDynamicCast(decoded, QNStringRef) ||
            QNDynamicCast(decoded, QNDictionaryRef))
            std::printf("decoded: %s\n", Text(decoded).c_str());
        QNRelease(decoded);
    }
    std::fputs(MeasurementsText(QNDeviceCommandResponseGetMeasurementSet(response)).c_str(), stdout);
}

} // namespace qnd
