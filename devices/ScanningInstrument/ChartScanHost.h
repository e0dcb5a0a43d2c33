#pragma once

// What a chart scan asks of the device class it scans for: the framework's plug-in (the
// device mutex, the worker, polling, the SDK's error table), the SDK and its open
// instrument, the options, the cancel and departure flags, the reader and the scan's end.
// The device class implements it; the controller knows nothing more of it.

#include "SampleReading.h"
#include "ScanningSdk.h"

#include "QuenraDevice/DevicePlugin.h"
#include "QuenraDevice/Measurement.h"

#include <string>

class ChartScanHost
{
public:
    // The answer's text to a scan that the instrument's (or the table's) removal stopped.
    static constexpr const char* kDepartedText = "The scan stopped: the instrument was disconnected";

    virtual QuenraDevice::DevicePlugin& devicePlugin() = 0;
    virtual const ScanningSdk& sdk() const = 0;
    virtual ScanningSdk::Handle deviceHandle() const = 0;

    // The SDK's text of an option ("" when it gives none), and setting one under the SDK
    // lock (the SDK's result).
    virtual std::string option(const char* key) const = 0;
    virtual int setOption(const std::string& key, const std::string& value) = 0;

    virtual bool isCancelled() const = 0;
    virtual void setIsCancelled(bool cancelled) = 0;
    virtual bool hasDeparted() const = 0;
    // On the main loop, once the scan has made its last SDK call.
    virtual void scanEnded() = 0;

    // The reader's SDK calls under the SDK lock: the first failed call's result, 0 when
    // all went well.
    virtual int ReadSamplesFromDevice(SampleReading& reading) = 0;
    virtual int ReadMeasurementsFromDeviceIntoMeasurementSet(QuenraDevice::MutableMeasurementSet& set,
                                                             bool reversed, int row, int column) = 0;

protected:
    ChartScanHost() = default;
    ~ChartScanHost() = default;
    ChartScanHost(const ChartScanHost&) = delete;
    ChartScanHost& operator=(const ChartScanHost&) = delete;
};
