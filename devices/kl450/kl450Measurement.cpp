// Calibration and measurement: the device's multi-colour list and Lab values as a
// measurement set, and the answer to a measurement the device completes later.

#include "kl450.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

using namespace QuenraDevice;

namespace {

std::string FieldText(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

void AddLab(Measurement& measurement, const float lab[3], const char* illuminant, const std::string& aperture)
{
    ColorRepresentation color;
    color.setColorSpace("Lab");
    const double values[3] = {lab[0], lab[1], lab[2]};
    color.setValues(values, values + 3);
    color.setAttributeForKey(illuminant, "Ill");
    color.setAttributeForKey("10", "Obs");
    color.setAttributeForKey(aperture, "Aperture");
    measurement.addColorRepresentation(color);
}

const char* const kInSync = "the instrument is in sync mode: it measures and calibrates once the sync ends";
// The device lists the colours of its loaded fandecks that match what it measured; an
// empty list is a measurement without a match, answered with the colour alone.
const char* const kNoMatch =
    "no match in the loaded fandecks: the instrument found no colour for this measurement";
const char* const kNoMatchColorGiven =
    "no match in the loaded fandecks: the instrument found no fandeck colour for this measurement; the "
    "colour it measured is given";

// Whether the device matched a fandeck colour: every match is a measurement's "ColorInfo".
bool Matched(const MutableMeasurementSet& set)
{
    QNMeasurementRef first = set.count() > 0 ? QNMeasurementSetGetMeasurementAtIndex(set.ref(), 0) : nullptr;
    return first && QNMeasurementGetColorForColorSpace(first, QNConstStringCreateWithCString("ColorInfo"));
}

} // namespace

void kl450::publishCalibrationFromDevice(bool logResult)
{
    bool calibrated = false;
    const TW_ResultType result =
        withDevice([&] { return TW_GetCalibrationStatus(mDeviceHandle, &calibrated); });
    if (logResult)
        logIfError("TW_GetCalibrationStatus", result);
    device().setCalibrationStatus(calibrated ? 1 : 0);
    device().setSoftwareMeasurementAvailable(calibrated && !mIsInSync);
    announceStatus();
}

Error kl450::calibrate()
{
    QNLogRuntime("%s\n", "virtual QuenraDevice::Error kl450::calibrate()");
    if (mIsInSync)
        return refuse(5, kInSync);
    DeviceMutexGuard guard(*this);
    forgetFailure();
    mIgnoreCalibrationMessages = true;
    mIgnoreNextCalibrationMessage = true;
    device().setCalibrationStatus(kQNDeviceCalibrating);
    announceStatus();

    const TW_ResultType result = TW_CalibrateDevice(mDeviceHandle);
    logIfError("TW_CalibrateDevice", result);
    if (result != 0) {
        // The device started nothing, so it sends no 15, 16 or 18: armed flags would
        // swallow the next calibration it starts itself.
        mIgnoreCalibrationMessages = false;
        mIgnoreNextCalibrationMessage = false;
    }
    const Error code = sdkError2Error(result);
    publishCalibrationFromDevice(true);
    return code;
}

void kl450::updateCalibrationInternallyAndPost()
{
    QNLogRuntime("%s\n", "void kl450::updateCalibrationInternallyAndPost()");
    QNLogInfo("updateCalibrationInternallyAndPost\n");
    if (device().calibrationStatus() == kQNDeviceCalibrating)
        return;
    publishCalibrationFromDevice(false);
}

Error kl450::measure(MutableMeasurementSet& set)
{
    QNLogRuntime("%s\n", "virtual QuenraDevice::Error kl450::measure(QuenraDevice::MutableMeasurementSet &)");
    if (mIsInSync)
        return refuse(6, kInSync);
    DeviceMutexGuard guard(*this);

    unsigned int count = 0;
    TW_ResultType result = TW_GetMultiColorData(mDeviceHandle, &count, nullptr);
    logIfError("TW_GetMultiColorData", result);
    if (result != 0)
        return sdkError2Error(result);
    std::vector<sMultiColorData> entries;
    if (count > 0) {
        try {
            entries.resize(count);
        } catch (const std::bad_alloc&) {
            return sdkError2Error(0);
        }
        // The first count is the array's capacity: a list that grew meanwhile is cut there.
        result = TW_GetMultiColorData(mDeviceHandle, &count, entries.data());
        logIfError("TW_GetMultiColorData", result);
        if (result != 0)
            return result;
        entries.resize(std::min<std::size_t>(count, entries.size()));
    }

    // The colour measured is the first measurement's, matched or not: without a match it is
    // the whole answer, and a script keying on the code still gets the colour.
    Measurement first;
    first.setMode(MeasurementModeReflective);
    float labA[3] = {};
    float labD65[3] = {};
    TW_ApertureType aperture = static_cast<TW_ApertureType>(0);
    const TW_ResultType lab = TW_GetLab(mDeviceHandle, labA, labD65, &aperture);
    logIfError("TW_GetLab", lab);
    if (lab == 0) {
        const std::string name = apertureTypeToString(aperture);
        AddLab(first, labA, "A", name);
        AddLab(first, labD65, "D65", name);
    }
    if (entries.empty()) {
        if (lab == 0)
            set.addMeasurement(first);
        return 0;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Measurement other;
        Measurement& measurement = i == 0 ? first : other;
        measurement.setMode(MeasurementModeReflective);
        ColorRepresentation info;
        info.setColorSpace("ColorInfo");
        info.setAttributeForKey(FieldText(entries[i].deviceFileID, sizeof(entries[i].deviceFileID)),
                                "DeviceFileID");
        info.setAttributeForKey(FieldText(entries[i].colorID, sizeof(entries[i].colorID)), "ColorId");
        measurement.addColorRepresentation(info);
        set.addMeasurement(measurement);
    }
    return 0;
}

void kl450::advancedMeasure(const Command& command)
{
    const std::string source = command.argumentForKey(DevicePluginCommandArgumentSource);
    QNLogInfo("TarnwickDeviceService::advancedMeasure, source: %s\n", source.c_str());
    MutableResponse response(command);
    if (mIsInSync) {
        response.setCode(refuse(5, kInSync));
        response.setMessage(sdkGetLastError());
        response.send();
        return;
    }
    // Only the measurement the device itself started (the framework's own command) is
    // read at once; a client claiming that source is triggered like any client.
    if (source == DevicePluginCommandArgumentHardware && isOwnCommand(command)) {
        sendMeasurement(response);
        return;
    }
    if (mPendingMeasureCommand) {
        // Answering it with the last measurement's data would pass old data off as new.
        response.setCode(5);
        response.setMessage("A measurement is already in progress");
        response.send();
        return;
    }

    mPendingMeasureCommand =
        std::make_unique<Command>(static_cast<QNDeviceCommandRef>(QNCopy(command.ref())));
    TW_ApertureType aperture = static_cast<TW_ApertureType>(0);
    TW_ResultType result = 0;
    withDevice([&] {
        TW_GetAperture(mDeviceHandle, &aperture);
        result = TW_TriggerMeasurement(mDeviceHandle, aperture);
        return result;
    });
    logIfError("TW_TriggerMeasurement", result);
    if (result == 0) {
        startMeasureTimer();
        return;
    }
    mPendingMeasureCommand.reset();
    response.setCode(sdkError2Error(result));
    response.setMessage(sdkGetLastError());
    response.send();
}

void kl450::processMeasurementCallback()
{
    QNLogRuntime("%s\n", "void kl450::processMeasurementCallback()");
    QNLogInfo("TarnwickDeviceService::processMeasurementCallback");
    if (!mPendingMeasureCommand) {
        hardwareInitiatedMeasurementCommand();
        return;
    }
    stopMeasureTimer();
    const std::unique_ptr<Command> pending = std::move(mPendingMeasureCommand);
    MutableResponse response(*pending);
    // Outside any command: an earlier command's failure is not this answer's.
    forgetFailure();
    sendMeasurement(response);
}

void kl450::sendMeasurement(MutableResponse& response)
{
    MutableMeasurementSet set;
    const Error code = measure(set);
    response.setCode(code);
    if (code != kQNErrorNone) {
        response.setMessage(sdkGetLastError());
    } else {
        response.setMessage(Matched(set) ? "" : set.count() > 0 ? kNoMatchColorGiven : kNoMatch);
        response.setMeasurementSet(set);
    }
    response.send();
}
