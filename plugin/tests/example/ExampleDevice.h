#pragma once

// A device class for the framework's tests (not shipped): it drives no instrument but
// does what its script says, so that every virtual operation can be exercised. The script
// comes from the environment, so a plug-in process started by a test follows it too:
//   QND_EXAMPLE_CONNECT            connect results in turn, "3,0" (default "0"); "throw" throws
//   QND_EXAMPLE_DISCONNECT         "false": disconnect keeps the process (default true)
//   QND_EXAMPLE_CALIBRATE          calibrate's code (default 0: calibrated)
//   QND_EXAMPLE_MEASURE            measure's code (default 0)
//   QND_EXAMPLE_SET_MODE           setMode's code (default 0)
//   QND_EXAMPLE_POLL               "1": wants polling
//   QND_EXAMPLE_ADVANCED           "1": wants advanced measurements
//   QND_EXAMPLE_UNCALIBRATED       "1": can measure when not calibrated
//   QND_EXAMPLE_SOFTWARE_MEASURE   "1": software measurement available from the start
//   QND_EXAMPLE_LOCK_TIMEOUT       the lock's time-out in seconds (default 30)
// Its counters are published as record attributes ("ConnectCount", "PollCount", ...).

#include "QuenraDevice/DevicePlugin.h"

#include <string>
#include <vector>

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
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;
    bool wantsPolling() override;
    void didPoll() override;
    void didStart() override;
    void didStop() override;
    double timeoutForLockInSeconds() override;

    int connects = 0;
    int disconnects = 0;
    int calibrations = 0;
    int measurements = 0;
    int polls = 0;
    int starts = 0;
    int stops = 0;
    int clears = 0;
    std::string lastMode;

    // Script, settable by in-process tests after construction too.
    std::vector<std::string> connectResults;
    bool disconnectEnds = true;
    QuenraDevice::Error calibrateCode = 0;
    QuenraDevice::Error measureCode = 0;
    QuenraDevice::Error setModeCode = 0;
    bool polling = false;
    bool advanced = false;
    bool uncalibrated = false;
    bool softwareMeasure = false;
    double lockTimeout = 30.0;

private:
    void publish(const char* key, int value);
};
