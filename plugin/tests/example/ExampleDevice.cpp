#include "ExampleDevice.h"

#include "QuenraDevice/ColorRepresentation.h"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

using namespace QuenraDevice;

namespace {

std::string Env(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

} // namespace

ExampleDevice::ExampleDevice(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : DevicePlugin(devicePath, pluginPath, instanceID)
{
    std::stringstream results(Env("QND_EXAMPLE_CONNECT", "0"));
    for (std::string item; std::getline(results, item, ',');)
        connectResults.push_back(item);
    disconnectEnds = Env("QND_EXAMPLE_DISCONNECT", "true") != "false";
    calibrateCode = std::atoi(Env("QND_EXAMPLE_CALIBRATE", "0").c_str());
    measureCode = std::atoi(Env("QND_EXAMPLE_MEASURE", "0").c_str());
    setModeCode = std::atoi(Env("QND_EXAMPLE_SET_MODE", "0").c_str());
    polling = Env("QND_EXAMPLE_POLL", "0") == "1";
    advanced = Env("QND_EXAMPLE_ADVANCED", "0") == "1";
    uncalibrated = Env("QND_EXAMPLE_UNCALIBRATED", "0") == "1";
    softwareMeasure = Env("QND_EXAMPLE_SOFTWARE_MEASURE", "0") == "1";
    lockTimeout = std::atof(Env("QND_EXAMPLE_LOCK_TIMEOUT", "30").c_str());
    registerCommand("Echo");
    registerCommandArgument("Echo", "text");
    registerCommand("Fail");
}

void ExampleDevice::publish(const char* key, int value)
{
    device().setAttributeForKey(std::to_string(value), key);
}

const char* ExampleDevice::sdkGetLastError()
{
    return "example SDK error";
}

DevicePluginConnectResult ExampleDevice::connect()
{
    const std::string result =
        connectResults.empty() ? "0"
                               : connectResults[std::min<std::size_t>(connects, connectResults.size() - 1)];
    publish("ConnectCount", ++connects);
    if (result == "throw")
        throw std::runtime_error("example connect failure");
    return static_cast<DevicePluginConnectResult>(std::atoi(result.c_str()));
}

bool ExampleDevice::disconnect()
{
    publish("DisconnectCount", ++disconnects);
    return disconnectEnds;
}

Error ExampleDevice::calibrate()
{
    publish("CalibrateCount", ++calibrations);
    if (calibrateCode == 0)
        device().setCalibrationStatus(1);
    return calibrateCode;
}

Error ExampleDevice::measure(MutableMeasurementSet& set)
{
    publish("MeasureCount", ++measurements);
    if (measureCode != 0)
        return measureCode;
    Measurement measurement;
    measurement.setMode(MeasurementModeReflective);
    ColorRepresentation lab;
    lab.setColorSpace("Lab");
    const double values[] = {52.5, -3.25, 0.1};
    lab.setValues(std::begin(values), std::end(values));
    measurement.addColorRepresentation(lab);
    set.addMeasurement(measurement);
    return 0;
}

Error ExampleDevice::setMode(const std::string& mode)
{
    lastMode = mode;
    if (setModeCode == 0)
        device().setMode(mode);
    return setModeCode;
}

bool ExampleDevice::wantsAdvancedMeasurements()
{
    return advanced;
}

void ExampleDevice::advancedMeasure(const Command& command)
{
    publish("MeasureCount", ++measurements);
    MutableResponse response(command);
    response.setCode(0);
    response.setMessage("advanced");
    response.send();
}

bool ExampleDevice::canMeasureIfNotCalibrated()
{
    return uncalibrated;
}

void ExampleDevice::clearCalibration()
{
    publish("ClearCount", ++clears);
}

bool ExampleDevice::processCommand(const Command& command, MutableResponse& response)
{
    const std::string name = command.name();
    if (name == "Echo") {
        response.setMessage(command.argumentForKey("text"));
        return true;
    }
    if (name == "Fail") {
        response.setCode(42);
        return true;
    }
    if (name == "SetAttribute" && std::string(command.argumentForKey("key")) == "Colour") {
        device().setAttributeForKey(command.argumentForKey("value"), "Colour");
        return true;
    }
    return false;
}

bool ExampleDevice::wantsPolling()
{
    return polling;
}

void ExampleDevice::didPoll()
{
    publish("PollCount", ++polls);
    announceStatus();
}

void ExampleDevice::didStart()
{
    ++starts;
    device().setSoftwareMeasurementAvailable(softwareMeasure);
}

void ExampleDevice::didStop()
{
    ++stops;
}

double ExampleDevice::timeoutForLockInSeconds()
{
    return lockTimeout;
}
