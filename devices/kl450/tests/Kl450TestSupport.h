#pragma once

// What the kl450 plug-in's tests share: commands with text arguments and an optional
// data blob, answered with the measurement sets' contents (attributes included) and the
// answer's bytes; the device's multi-colour list as the simulated device sends it.

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Testing/CommandSender.h"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Kl450Test {

using Bytes = std::vector<std::uint8_t>;

using QuenraDevice::Testing::Text;

// The texts of a list of texts (a command table's argument names, a dictionary's keys).
inline std::vector<std::string> Texts(QNArrayRef list)
{
    std::vector<std::string> out;
    for (long i = 0; list && i < QNArrayGetCount(list); ++i)
        out.push_back(Text(QNDynamicCast(QNArrayGetValueAtIndex(list, i), QNStringRef)));
    return out;
}

struct Color
{
    std::string space;
    std::vector<double> values;
    std::map<std::string, std::string> attributes;
};

struct MeasurementContent
{
    std::string mode;
    std::vector<Color> colors;
};

struct Answer
{
    bool received = false;
    int code = 0;
    std::string message;
    bool hasSet = false;
    std::vector<MeasurementContent> measurements;
    bool hasData = false;
    Bytes data;
};

inline std::vector<MeasurementContent> ContentOf(QNMeasurementSetRef set)
{
    static const char* const kKeys[] = {"Ill",     "Obs",  "Aperture",      "DeviceFileID", "ColorId",
                                        "TextTag", "Date", "DateSince1970", "AudioFileName"};
    std::vector<MeasurementContent> out;
    for (long m = 0; set && m < QNMeasurementSetGetCount(set); ++m) {
        QNMeasurementRef measurement = QNMeasurementSetGetMeasurementAtIndex(set, static_cast<unsigned>(m));
        MeasurementContent content{Text(QNMeasurementGetMode(measurement)), {}};
        for (long c = 0; c < QNMeasurementGetColorCount(measurement); ++c) {
            QNMeasurementColorRef color = QNMeasurementGetColorAtIndex(measurement, static_cast<unsigned>(c));
            Color entry{Text(QNMeasurementColorGetColorSpace(color)), {}, {}};
            QNArrayRef values = QNMeasurementColorCopyValues(color);
            for (long v = 0; values && v < QNArrayGetCount(values); ++v)
                entry.values.push_back(
                    QNStringGetDoubleValue(QNDynamicCast(QNArrayGetValueAtIndex(values, v), QNStringRef)));
            QNRelease(values);
            for (const char* key : kKeys) {
                QNTypeRef value = QNMeasurementColorGetAttribute(color, QNConstStringCreateWithCString(key));
                if (QNStringRef text = QNDynamicCast(value, QNStringRef))
                    entry.attributes[key] = Text(text);
            }
            content.colors.push_back(std::move(entry));
        }
        out.push_back(std::move(content));
    }
    return out;
}

// Sends `name` with text arguments (and `data` as its blob when given) to the device named
// `device` at `path` (any when empty) and waits up to `seconds` for the response.
inline Answer Ask(const std::string& device, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& arguments = {},
                  const std::string& path = "", double seconds = 30.0, const Bytes* data = nullptr)
{
    QNDeviceCommandRef command = QuenraDevice::Testing::CreateCommand(device, name, arguments, path, data);
    Answer answer;
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, seconds);
    QNRelease(command);
    if (response) {
        answer.received = true;
        answer.code = QNDeviceCommandResponseGetCode(response);
        answer.message = Text(QNDeviceCommandResponseGetMessage(response));
        QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(response);
        answer.hasSet = set != nullptr;
        answer.measurements = ContentOf(set);
        if (QNDataRef bytes = QNDeviceCommandResponseGetData(response)) {
            answer.hasData = true;
            const auto* first = static_cast<const std::uint8_t*>(QNDataGetBytes(bytes));
            answer.data.assign(first, first + QNDataGetLength(bytes));
        }
        QNRelease(response);
    }
    return answer;
}

// The device's answer to its multi-colour query: two bytes, the count, then per entry
// six colour bytes, five UTF-16LE lines (file id, colour id and three more) and a tail byte.
inline Bytes MultiColorPayload(const std::vector<std::pair<std::string, std::string>>& entries)
{
    auto utf16 = [](Bytes& out, const std::string& text) {
        for (char c : text) {
            out.push_back(static_cast<std::uint8_t>(c));
            out.push_back(0);
        }
        out.push_back(0);
        out.push_back(0);
    };
    Bytes out{0, 0, static_cast<std::uint8_t>(entries.size() >> 8),
              static_cast<std::uint8_t>(entries.size())};
    for (const auto& [fileId, colorId] : entries) {
        for (std::uint8_t b : {10, 20, 30, 40, 50, 60})
            out.push_back(b);
        utf16(out, fileId);
        utf16(out, colorId);
        utf16(out, "name");
        utf16(out, "page");
        utf16(out, "");
        out.push_back(1);
    }
    return out;
}

} // namespace Kl450Test
