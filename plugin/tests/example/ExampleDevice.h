#pragma once

// The example device class (a test fixture, not shipped): a plug-in as it should be
// written, over the plug-in kit, for the example instrument of ExampleSdk.h. The base
// class's tests drive it in-process and as a bundle under qndd; its switches come from the
// environment so that a plug-in process follows them too:
//   QND_EXAMPLE_DISCONNECT         "false": disconnect keeps the process (default true)
//   QND_EXAMPLE_POLL               "1": wants polling
//   QND_EXAMPLE_ADVANCED           "1": measures on its worker thread (advanced measurements)
//   QND_EXAMPLE_UNCALIBRATED       "1": can measure when not calibrated
//   QND_EXAMPLE_SOFTWARE_MEASURE   "1": software measurement available from the start
//   QND_EXAMPLE_LOCK_TIMEOUT       the lock's time-out in seconds (default 30)

#include "QuenraDevice/DevicePluginKit.h"

#include <string>

class ExampleDevice : public QuenraDevice::DevicePlugin
{
public:
    ExampleDevice(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    const char* sdkGetLastError() override;
    QuenraDevice::DevicePluginConnectResult connect() override;
    bool disconnect() override;
    QuenraDevice::Error calibrate() override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool wantsAdvancedMeasurements() override;
    void advancedMeasure(const QuenraDevice::Command& command) override;
    bool canMeasureIfNotCalibrated() override;
    void clearCalibration() override;
    bool wantsPolling() override;
    void didPoll() override;
    void didStart() override;
    void didStop() override;
    double timeoutForLockInSeconds() override;

    struct Switches
    {
        bool disconnectEnds = true;
        bool polling = false;
        bool advanced = false;
        bool uncalibrated = false;
        bool softwareMeasure = false;
        double lockTimeout = 30.0;
    };
    Switches switches;

    // What the base class called, for its tests.
    int polls = 0;
    int clears = 0;
    int stops = 0;

private:
    QuenraDevice::DevicePluginWorker mWorker{*this};
};
