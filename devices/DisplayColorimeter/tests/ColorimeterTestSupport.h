#pragma once

// What the display colorimeters' tests share: commands whose "value" may be a framework
// number, a string or another kind, answered with the measurements' contents; the reading
// a colorimeter model must give for its light.

#include "Pim/PimContext.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Testing/CommandSender.h"
#include "qnd/sim/Colorimeter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace ColorimeterTest {

// The library's factor from its raw luminance to cd/m² (units 1, emissive).
constexpr double kCandelas = 3.425014379251237;
// And to lux (units 1, ambient).
constexpr double kLux = 10.76;

struct Representation
{
    std::string space;
    std::vector<double> values;
};

struct MeasurementContent
{
    std::string mode;
    std::vector<Representation> colors;
};

struct Answer
{
    bool received = false;
    int code = 0;
    std::string message;
    std::vector<MeasurementContent> measurements;
};

// A command argument's value: text, an integer, a double or a boolean.
using Value = std::variant<std::string, long long, double, bool>;
using Arguments = std::vector<std::pair<std::string, Value>>;

inline QNTypeRef CreateValue(const Value& value)
{
    if (const auto* text = std::get_if<std::string>(&value))
        return QNStringCreateWithCString(text->c_str());
    if (const auto* integer = std::get_if<long long>(&value))
        return QNNumberCreateWithInteger(*integer);
    if (const auto* real = std::get_if<double>(&value))
        return QNNumberCreateWithDouble(*real);
    return QNBooleanCreate(std::get<bool>(value));
}

using QuenraDevice::Testing::Text;

inline std::vector<MeasurementContent> ContentOf(QNMeasurementSetRef set)
{
    std::vector<MeasurementContent> out;
    for (long m = 0; set && m < QNMeasurementSetGetCount(set); ++m) {
        QNMeasurementRef measurement = QNMeasurementSetGetMeasurementAtIndex(set, static_cast<unsigned>(m));
        MeasurementContent content{Text(QNMeasurementGetMode(measurement)), {}};
        for (long c = 0; c < QNMeasurementGetColorCount(measurement); ++c) {
            QNMeasurementColorRef color = QNMeasurementGetColorAtIndex(measurement, static_cast<unsigned>(c));
            Representation representation{Text(QNMeasurementColorGetColorSpace(color)), {}};
            QNArrayRef values = QNMeasurementColorCopyValues(color);
            for (long v = 0; values && v < QNArrayGetCount(values); ++v)
                representation.values.push_back(
                    QNStringGetDoubleValue(QNDynamicCast(QNArrayGetValueAtIndex(values, v), QNStringRef)));
            QNRelease(values);
            content.colors.push_back(std::move(representation));
        }
        out.push_back(std::move(content));
    }
    return out;
}

// Sends `name` to the device named `device` (at `path` when not empty) from this process
// and waits for its response.
inline Answer Ask(const std::string& device, const std::string& name, const Arguments& arguments = {},
                  const std::string& path = "", double seconds = 60.0)
{
    QNDeviceCommandRef command = QuenraDevice::Testing::CreateCommand(device, name, {}, path);
    for (const auto& [key, value] : arguments) {
        QNStringRef k = QNStringCreateWithCString(key.c_str());
        QNTypeRef v = CreateValue(value);
        QNDeviceCommandSetArgument(command, k, v);
        QNRelease(k);
        QNRelease(v);
    }
    Answer answer;
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, seconds);
    QNRelease(command);
    if (response) {
        answer.received = true;
        answer.code = QNDeviceCommandResponseGetCode(response);
        answer.message = Text(QNDeviceCommandResponseGetMessage(response));
        answer.measurements = ContentOf(QNDeviceCommandResponseGetMeasurementSet(response));
        QNRelease(response);
    }
    return answer;
}

inline qnd::sim::ColorimeterLight Light(double r, double g, double b, double refresh = 0.0)
{
    qnd::sim::ColorimeterLight light;
    light.channelHz[0] = r;
    light.channelHz[1] = g;
    light.channelHz[2] = b;
    light.refreshHz = refresh;
    return light;
}

// The measurement carries "yxY" equal to `want` within `precision` and, second, its
// companion: "XYZ" computed from that same Yxy, or "LUX" equal to its Y.
inline void ExpectYxy(const MeasurementContent& got, const qnd::sim::ColorimeterReading& want,
                      double precision, const std::string& companion)
{
    ASSERT_EQ(got.colors.size(), 2u);
    const Representation& yxY = got.colors[0];
    ASSERT_EQ(yxY.space, "yxY");
    ASSERT_EQ(yxY.values.size(), 3u);
    const double y = yxY.values[0], x = yxY.values[1], Y = yxY.values[2];
    EXPECT_NEAR(Y, want.Y, want.Y * precision);
    EXPECT_NEAR(x, want.x, precision);
    EXPECT_NEAR(y, want.y, precision);
    const Representation& second = got.colors[1];
    EXPECT_EQ(second.space, companion);
    if (companion == "XYZ") {
        EXPECT_EQ(second.values, (std::vector<double>{(x * Y) / y, Y, (Y / y) * ((1.0 - x) - y)}));
    } else {
        EXPECT_EQ(second.values, std::vector<double>{Y});
    }
}

} // namespace ColorimeterTest
