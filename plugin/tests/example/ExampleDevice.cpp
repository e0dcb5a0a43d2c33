/*
 * Implements the example device plug-in over the scripted example SDK. The constructor reads its
 * switches from the environment and registers its own command handlers. Each override calls the
 * SDK through withDevice, logs a failing result, and turns it into the framework's Error through
 * the installed error table. connect opens the instrument, checks its hardware path, and publishes
 * modes and a connect count. measure and advancedMeasure both turn the SDK's three Lab values into
 * a measurement; advancedMeasure does so on the worker thread and sends its answer from a reported
 * callback. The poll, start, stop and calibration-clear hooks update counters or device
 * attributes.
 */
#include "ExampleDevice.h"

#include "ExampleSdk.h"

#include "QuenraDevice/ColorRepresentation.h"

#include <cstdlib>
#include <memory>

using namespace QuenraDevice;

namespace {

// The constructor installs this table, and the sdkError2Error calls in calibrate, measure, setMode
// and advancedMeasure read it to map SDK results to framework codes.
const SdkErrorTable kErrors({{EX_OK, kQNErrorNone},
                             {EX_BUSY, 3},
                             {EX_NOT_READY, 5},
                             {EX_NO_SAMPLE, 7},
                             {EX_NO_INSTRUMENT, kQNErrorDeviceNotConnected}},
                            kQNErrorDevice);

// Each pair is a framework mode name, then the SDK's mode string. connect publishes the names, and
// setMode looks up the SDK string before calling EX_SetMode.
const ModeTable<std::string> kModes({{"Reflective", "refl"}, {"Emissive", "emis"}, {"Ambient", "amb"}});

// True only when the variable is set and equals `value` exactly. An unset variable and any other
// text, such as "true" for a switch that wants "1", both give false.
bool EnvIs(const char* name, const char* value)
{
    const char* set = std::getenv(name);
    return set && std::string(set) == value;
}

// Reads exactly three doubles from `lab`. Both measure and advancedMeasure build their reflective
// Lab measurement here.
Measurement LabMeasurement(const double lab[3])
{
    Measurement measurement;
    measurement.setMode(MeasurementModeReflective);
    ColorRepresentation color;
    color.setColorSpace("Lab");
    color.setValues(lab, lab + 3);
    measurement.addColorRepresentation(color);
    return measurement;
}

} // namespace

ExampleDevice::ExampleDevice(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : DevicePlugin(devicePath, pluginPath, instanceID)
{
    setErrorTable(&kErrors);
    // This switch is inverted compared with the others: only the literal "false" turns it off, so
    // an unset or any other value keeps the default true.
    switches.disconnectEnds = !EnvIs("QND_EXAMPLE_DISCONNECT", "false");
    switches.polling = EnvIs("QND_EXAMPLE_POLL", "1");
    switches.advanced = EnvIs("QND_EXAMPLE_ADVANCED", "1");
    switches.uncalibrated = EnvIs("QND_EXAMPLE_UNCALIBRATED", "1");
    switches.softwareMeasure = EnvIs("QND_EXAMPLE_SOFTWARE_MEASURE", "1");
    // std::atof answers 0 for text that is not a number, so a malformed value gives a lock
    // time-out of 0 rather than the default 30.
    if (const char* timeout = std::getenv("QND_EXAMPLE_LOCK_TIMEOUT"))
        switches.lockTimeout = std::atof(timeout);

    // The handler answers with the command's "text" argument as the response message.
    registerCommandHandler("Echo", {"text"}, [](const Command& command, MutableResponse& response) {
        response.setMessage(command.argumentForKey("text"));
        return true;
    });
    // Counts as handled (true), yet the response carries code 42, so callers see a coded answer
    // rather than an unhandled command.
    registerCommandHandler("Fail", {}, [](const Command&, MutableResponse& response) {
        response.setCode(42);
        return true;
    });
    // Only requests cancellation. A worker job that has not yet reached its SDK call sees
    // cancelled() and reports EX_NO_SAMPLE instead of measuring.
    registerCommandHandler("MeasureCancel", {}, [this](const Command&, MutableResponse&) {
        mWorker.cancel();
        return true;
    });
    // The class's own attribute; every other key is not handled (15).
    registerCommandHandler("SetAttribute", {}, [this](const Command& command, MutableResponse&) {
        if (std::string(command.argumentForKey("key")) != "Colour")
            return false;
        // The argument order is value first, then key, so the device attribute "Colour" takes the
        // command's "value" argument.
        device().setAttributeForKey(command.argumentForKey("value"), "Colour");
        return true;
    });
}

const char* ExampleDevice::sdkGetLastError()
{
    return EX_GetLastError();
}

DevicePluginConnectResult ExampleDevice::connect()
{
    std::string path;
    // `path` is written only when EX_Open succeeds. A busy or failed open leaves it empty.
    const int result = withDevice([&] { return EX_Open(path); });
    // Busy is checked before logging, so a retry is not logged as an error. With
    // QND_EXAMPLE_CONNECT="3,0", the first connect returns Retry and the second connects.
    if (result == EX_BUSY)
        return kDevicePluginConnectRetry;
    logIfError("EX_Open", result);
    if (result != EX_OK)
        return kDevicePluginConnectFailed;
    // The opened instrument must be this instance's device. If it is not, the device is closed so
    // the SDK releases it before connect fails.
    if (!MatchesHardwarePath(path)) {
        withDevice(EX_Close);
        return kDevicePluginConnectFailed;
    }
    device().setModes(kModes.names());
    // This counts every EX_Open attempt, including busy ones, so after "3,0" the attribute is 2.
    device().setIntegerAttributeForKey(ExampleSdkScript().opens, "ConnectCount");
    return kDevicePluginConnected;
}

bool ExampleDevice::disconnect()
{
    // The worker is joined before the close, so no advanced measurement calls EX_Measure on a
    // closed instrument. The return value is the switch that decides whether disconnecting ends
    // the plug-in.
    mWorker.cancelAndJoin();
    withDevice(EX_Close);
    return switches.disconnectEnds;
}

Error ExampleDevice::calibrate()
{
    const int result = withDevice(EX_Calibrate);
    logIfError("EX_Calibrate", result);
    // The calibration status changes only on success; a failed calibration leaves the previous
    // status.
    if (result == EX_OK)
        device().setCalibrationStatus(1);
    return sdkError2Error(result);
}

Error ExampleDevice::measure(MutableMeasurementSet& set)
{
    // EX_Measure fills these three values even when its scripted result fails, but a measurement
    // is added only on EX_OK.
    double lab[3] = {};
    const int result = withDevice([&] { return EX_Measure(lab); });
    logIfError("EX_Measure", result);
    if (result == EX_OK)
        set.addMeasurement(LabMeasurement(lab));
    return sdkError2Error(result);
}

Error ExampleDevice::setMode(const std::string& mode)
{
    const std::string* sdkMode = kModes.sdkModeFor(mode);
    // An unknown mode name returns 7 without calling the SDK and leaves the device's mode
    // unchanged.
    if (!sdkMode)
        return 7;
    const int result = withDevice([&] { return EX_SetMode(*sdkMode); });
    logIfError("EX_SetMode", result);
    // The device's mode follows only a change the SDK accepted.
    if (result == EX_OK)
        device().setMode(mode);
    return sdkError2Error(result);
}

bool ExampleDevice::wantsAdvancedMeasurements()
{
    return switches.advanced;
}

// Measures on the worker thread and answers from the main loop, as a scan would.
void ExampleDevice::advancedMeasure(const Command& command)
{
    // The response is shared so that it outlives this call. The worker job and its report closure
    // each hold it until send().
    auto response = std::make_shared<MutableResponse>(command);
    const bool started = mWorker.start([this, response](DevicePluginWorker& worker) {
        double lab[3] = {};
        const int result = worker.cancelled() ? EX_NO_SAMPLE : withDevice([&] { return EX_Measure(lab); });
        // The values are copied into a vector because the report closure runs later, after `lab`
        // has left scope.
        std::vector<double> values(lab, lab + 3);
        worker.report([this, response, result, values] {
            response->setCode(sdkError2Error(result));
            response->setMessage("advanced");
            // A failed or cancelled measurement still sends a response with its mapped code and
            // message, but with no measurement set.
            if (result == EX_OK) {
                MutableMeasurementSet set;
                set.addMeasurement(LabMeasurement(values.data()));
                response->setMeasurementSet(set);
            }
            response->send();
        });
    });
    // start refuses while a previous job is running; the caller is answered at once instead of
    // waiting.
    if (!started) {
        response->setCode(23); // busy: the previous measurement still runs
        response->send();
    }
}

bool ExampleDevice::canMeasureIfNotCalibrated()
{
    return switches.uncalibrated;
}

void ExampleDevice::clearCalibration()
{
    ++clears;
}

bool ExampleDevice::wantsPolling()
{
    return switches.polling;
}

void ExampleDevice::didPoll()
{
    // The counter is incremented before it is published, so the first poll shows 1. Each poll then
    // announces the status.
    device().setIntegerAttributeForKey(++polls, "PollCount");
    announceStatus();
}

void ExampleDevice::didStart()
{
    // Software measurement availability is set each time the base class reports a start.
    device().setSoftwareMeasurementAvailable(switches.softwareMeasure);
}

void ExampleDevice::didStop()
{
    ++stops;
}

double ExampleDevice::timeoutForLockInSeconds()
{
    return switches.lockTimeout;
}
