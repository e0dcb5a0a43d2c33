#pragma once

// What the scanning spectrophotometers' tests share: a command with text arguments
// answered with its whole response (code, message, data, every measurement with its
// representations' values and attributes), and a device class in the test process over
// presence models on the in-process bus with the stand-in SDK under a test's control.

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Testing/CommandSender.h"
#include "QuenraDevice/Testing/RunUntil.h"
#include "qnd/sdksim/Control.h"
#include "qnd/sdksim/Samples.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ScanningTest {

struct Representation
{
    std::string space;
    std::vector<double> values;
    std::map<std::string, std::string> attributes;
    std::string attribute(const std::string& key) const
    {
        const auto found = attributes.find(key);
        return found == attributes.end() ? "" : found->second;
    }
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
    bool hasData = false;
    std::string data;
    std::vector<MeasurementContent> measurements;
};

using Arguments = std::vector<std::pair<std::string, std::string>>;

using QuenraDevice::Testing::CreateCommand;
using QuenraDevice::Testing::Text;

// A file's whole text ("" when it cannot be read): a plug-in's log.
inline std::string FileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::string TextOf(QNTypeRef value)
{
    return Text(QNDynamicCast(value, QNStringRef));
}

inline std::vector<MeasurementContent> ContentOf(QNMeasurementSetRef set)
{
    static const char* const kKeys[] = {"Range",  "IlluminationMode", "Illumination", "Obs", "Ill", "Row",
                                        "Column", "SpotIndex",        "Geometry",     "x",   "y"};
    std::vector<MeasurementContent> out;
    for (long m = 0; set && m < QNMeasurementSetGetCount(set); ++m) {
        QNMeasurementRef measurement = QNMeasurementSetGetMeasurementAtIndex(set, static_cast<unsigned>(m));
        MeasurementContent content{Text(QNMeasurementGetMode(measurement)), {}};
        for (long c = 0; c < QNMeasurementGetColorCount(measurement); ++c) {
            QNMeasurementColorRef color = QNMeasurementGetColorAtIndex(measurement, static_cast<unsigned>(c));
            Representation representation{Text(QNMeasurementColorGetColorSpace(color)), {}, {}};
            QNArrayRef values = QNMeasurementColorCopyValues(color);
            for (long v = 0; values && v < QNArrayGetCount(values); ++v)
                representation.values.push_back(
                    QNStringGetDoubleValue(QNDynamicCast(QNArrayGetValueAtIndex(values, v), QNStringRef)));
            QNRelease(values);
            for (const char* key : kKeys) {
                QNTypeRef value = QNMeasurementColorGetAttribute(color, QNConstStringCreateWithCString(key));
                if (value)
                    representation.attributes[key] = TextOf(value);
            }
            content.colors.push_back(std::move(representation));
        }
        out.push_back(std::move(content));
    }
    return out;
}

inline Answer AnswerOf(QNDeviceCommandResponseRef response)
{
    Answer answer;
    if (!response)
        return answer;
    answer.received = true;
    answer.code = QNDeviceCommandResponseGetCode(response);
    answer.message = Text(QNDeviceCommandResponseGetMessage(response));
    if (QNDataRef data = QNDeviceCommandResponseGetData(response)) {
        answer.hasData = true;
        answer.data.assign(static_cast<const char*>(QNDataGetBytes(data)), QNDataGetLength(data));
    }
    answer.measurements = ContentOf(QNDeviceCommandResponseGetMeasurementSet(response));
    return answer;
}

// Sends `name` to the device named `device` (at `path` when not empty) from this process
// and waits for its response, serving this process's loop meanwhile.
inline Answer Ask(const std::string& device, const std::string& name, const Arguments& arguments = {},
                  const std::string& path = "", double seconds = 60.0)
{
    QNDeviceCommandRef command = CreateCommand(device, name, arguments, path);
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, seconds);
    QNRelease(command);
    Answer answer = AnswerOf(response);
    QNRelease(response);
    return answer;
}

// Every response to one command, in the order they come: a chart Measure is answered
// row by row.
class ResponseCollector
{
public:
    ResponseCollector(const std::string& device, const std::string& name, const Arguments& arguments = {},
                      const std::string& path = "")
    {
        QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
        QNDeviceCenterRegisterResponseObserver(center, this, nullptr, &ResponseCollector::_callback);
        QNDeviceCommandRef command = CreateCommand(device, name, arguments, path);
        __QNDeviceCenterSendCommand(center, command);
        const char* ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        mTicket = ticket ? ticket : "";
        QNRelease(command);
    }
    ~ResponseCollector()
    {
        QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
    }
    ResponseCollector(const ResponseCollector&) = delete;
    ResponseCollector& operator=(const ResponseCollector&) = delete;

    std::vector<Answer> answers;

private:
    static void _callback(void* context, QNDeviceCommandResponseRef response)
    {
        auto* self = static_cast<ResponseCollector*>(context);
        const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
        if (ticket && self->mTicket == ticket)
            self->answers.push_back(AnswerOf(response));
    }
    std::string mTicket;
};

// Each answer's code and message, for a failure's report: "0; -1023 Measure Cancelled".
inline std::string Codes(const std::vector<Answer>& answers)
{
    std::string text;
    for (const Answer& answer : answers)
        text += (text.empty() ? "" : "; ") + std::to_string(answer.code) +
                (answer.message.empty() ? "" : " " + answer.message);
    return text;
}

// The record's attribute keys in the order they were set.
inline std::vector<std::string> AttributeKeys(QNDeviceRef device)
{
    std::vector<std::string> keys;
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    QNArrayRef all = attributes ? QNDictionaryCopyAllKeys(attributes) : nullptr;
    for (long i = 0; all && i < QNArrayGetCount(all); ++i)
        keys.push_back(TextOf(QNArrayGetValueAtIndex(all, i)));
    QNRelease(all);
    return keys;
}

// A 4x6 chart with a 10 mm pitch on the table.
inline Arguments Chart(const std::string& rowToScan)
{
    Arguments chart = {{"Rows", "4"},      {"Columns", "6"},   {"TopLeftX", "50"},   {"TopLeftY", "40"},
                       {"BotLeftX", "50"}, {"BotLeftY", "70"}, {"BotRightX", "100"}, {"BotRightY", "70"}};
    if (!rowToScan.empty())
        chart.push_back({"RowToScan", rowToScan});
    return chart;
}

inline std::vector<std::string> Labels(const Answer& answer, const char* key)
{
    std::vector<std::string> labels;
    for (const MeasurementContent& m : answer.measurements)
        labels.push_back(m.colors.empty() ? "" : m.colors[0].attribute(key));
    return labels;
}

// The x each sample of a row was measured at, to 0.01 mm: the stand-ins code it in the
// spectrum.
inline std::vector<float> SampleXs(const Answer& answer)
{
    std::vector<float> xs;
    for (const MeasurementContent& m : answer.measurements) {
        std::vector<float> bands(m.colors[0].values.begin(), m.colors[0].values.end());
        xs.push_back(std::round(qnd::sdksim::ReadSpectrum(bands.data()).x * 100) / 100);
    }
    return xs;
}

// Measures a chart on an in-process plug-in and collects every response until `count`
// have come and the scan has ended.
template <class Plugin>
std::vector<Answer> CollectScan(const Plugin& plugin, const std::string& device, const Arguments& chart,
                                std::size_t count, double seconds)
{
    ResponseCollector collector(device, "Measure", chart);
    EXPECT_TRUE(QuenraDevice::Testing::RunUntil(
        [&] { return collector.answers.size() >= count && !plugin.isMeasuring(); }, seconds))
        << collector.answers.size();
    return collector.answers;
}

// Lets a row the stand-in holds (its hold word) go once the plug-in has asked its scan to
// stop: for a disconnect, which waits on the main thread for the scan to end. The plug-in's
// count of cancels tells, where its flag would not: a scan that meets the cancel before it
// reaches the held row clears the flag as it ends. The plug-in raises its flag before it
// counts, so the row let go always meets the cancel. A plug-in that never asks fails the
// test after a generous while instead of hanging it.
class HoldReleaser
{
public:
    template <class Plugin>
    HoldReleaser(const Plugin& plugin, qnd::sdksim::Control& sdk)
        : mThread([this, &plugin, &sdk, before = plugin.cancelsAsked()] {
              const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              while (plugin.cancelsAsked() == before && !mDone && std::chrono::steady_clock::now() < deadline)
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              mReleasedOnCancel = plugin.cancelsAsked() != before;
              std::string error;
              sdk.apply({"hold=-1"}, error);
          })
    {
    }
    ~HoldReleaser()
    {
        mDone = true;
        mThread.join();
        EXPECT_TRUE(mReleasedOnCancel) << "the plug-in never asked the scan to stop";
    }
    HoldReleaser(const HoldReleaser&) = delete;
    HoldReleaser& operator=(const HoldReleaser&) = delete;

private:
    std::atomic<bool> mDone{false};
    std::atomic<bool> mReleasedOnCancel{false};
    std::thread mThread; // last: started once the flags exist
};

} // namespace ScanningTest
