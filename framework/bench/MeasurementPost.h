/*
 * Builds the one measurement response the coder benchmarks encode: a response post whose command
 * names the instrument and whose measurement set holds 20 measurements, each with a 31-value
 * spectral colour and a 3-value Lab colour. Every colour value is stored as text made from a
 * double, so the graph is mostly strings inside arrays. Each created object is adopted by a Held
 * and linked into its parent before that holder goes out of scope. MeasurementResponse is the
 * entry point; Text and SetValues only serve it.
 */
#pragma once

// The measurement response the benchmarks carry: 20 measurements of Spectral (31 values) and
// Lab, as an instrument's plug-in posts them (about 9.6 KB coded).

#include "../src/CoderObjects.h"
#include "../src/PostCoder.h"

#include "QuenraDevice/QuenraDevice.h"

#include <string>
#include <vector>

namespace BenchPosts {

inline QNStringRef Text(const char* text)
{
    return QNConstStringCreateWithCString(text);
}

// Reflectances and Lab values as an instrument gives them, as texts of shortest round trip.
inline void SetValues(QNMeasurementColorRef color, const std::vector<double>& values)
{
    using namespace QuenraDevice;
    HeldArray array = HeldArray::Adopt(QNArrayCreate());
    for (const double value : values) {
        // Each value becomes a string object, not a number, so the array holds texts only.
        HeldString text = HeldString::Adopt(QNStringCreateWithDouble(value));
        QNArrayAppendValue(array.get(), text.get());
    }
    QNMeasurementColorSetValues(color, array.get());
}

// The response post from process `sender`, answering a command of `receiptProcess`.
inline QuenraDevice::Post MeasurementResponse(const std::string& sender, const std::string& receiptProcess)
{
    using namespace QuenraDevice;
    Held<QNDeviceCommandRef> command =
        Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(Text("Measure")));
    QNDeviceCommandSetDeviceName(command.get(), Text("z6Pro3"));
    QNDeviceCommandSetDevicePath(command.get(), Text("usb:/1-1.4"));
    Post post;
    post.kind = kPostResponse;
    post.sender = sender;
    post.senderSource = "usb:/1-1.4";
    post.senderIsServer = true;
    post.response = Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command.get()));
    // An empty receiptProcess leaves the response's receipt as created; only a non-empty one fills
    // in the process identifier and a fixed ticket.
    if (!receiptProcess.empty()) {
        ResponseObject* response = ObjectCast<ResponseObject>(post.response.get());
        response->receipt->processIdentifier = receiptProcess;
        response->receipt->ticket = "bench-ticket";
    }
    Held<QNMeasurementSetRef> set = Held<QNMeasurementSetRef>::Adopt(QNMeasurementSetCreate());
    for (int m = 0; m < 20; ++m) {
        Held<QNMeasurementRef> measurement = Held<QNMeasurementRef>::Adopt(QNMeasurementCreate());
        QNMeasurementSetMode(measurement.get(), Text("Reflective"));
        std::vector<double> spectrum;
        // Values grow with both indices as 0.01*(m+1)*(i+1)/3, so measurement 0 runs from about
        // 0.0033 to 0.1033 and measurement 19 from about 0.0667 to 2.0667.
        for (int i = 0; i < 31; ++i)
            spectrum.push_back(0.01 * (m + 1) * (i + 1) / 3.0);
        Held<QNMeasurementColorRef> spectral = Held<QNMeasurementColorRef>::Adopt(QNMeasurementColorCreate());
        QNMeasurementColorSetColorSpace(spectral.get(), Text("Spectral"));
        SetValues(spectral.get(), spectrum);
        QNMeasurementAddColor(measurement.get(), spectral.get());
        Held<QNMeasurementColorRef> lab = Held<QNMeasurementColorRef>::Adopt(QNMeasurementColorCreate());
        QNMeasurementColorSetColorSpace(lab.get(), Text("Lab"));
        QNMeasurementColorSetAttribute(lab.get(), Text("Illuminant"), Text("D50"));
        QNMeasurementColorSetAttribute(lab.get(), Text("Observer"), Text("2"));
        // Floating division makes each measurement's Lab values differ: m = 0 gives 50, -1, 2; m =
        // 19 gives about 52.714, -7.333, 4.111.
        SetValues(lab.get(), {50.0 + m / 7.0, -1.0 - m / 3.0, 2.0 + m / 9.0});
        QNMeasurementAddColor(measurement.get(), lab.get());
        QNMeasurementSetAddMeasurement(set.get(), measurement.get());
    }
    QNDeviceCommandResponseSetMeasurementSet(post.response.get(), set.get());
    return post;
}

} // namespace BenchPosts
