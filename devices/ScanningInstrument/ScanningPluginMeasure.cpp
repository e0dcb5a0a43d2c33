// The shared device class: the mode switch, the all-modes calibration, measuring and the
// reader of the SDK's samples.

#include "ScanningPlugin.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/Measurement.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/TextList.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace QuenraDevice;

namespace {

// What the tristimulus reads rely on: CIE L*a*b* for D50 and the 2-degree observer.
constexpr const char* kColourOptions[][2] = {{"ColorSpaceDescription.Type", "CIELab"},
                                             {"Colorimetric.Illumination", "D50"},
                                             {"Colorimetric.Observer", "TwoDegree"}};

} // namespace

// Maps an SDK mode name to a measurement mode, so "ScanningM3Reflectance" gives reflective and any
// name not listed here gives unknown.
const char* ScanningPlugin::measurementModeForMode(const std::string& mode) const
{
    if (mode == "SingleEmission" || mode == "EmissionScan")
        return MeasurementModeEmissive;
    if (mode == "SingleReflectance" || mode == "ScanningReflectance" || mode == "SingleM3Reflectance" ||
        mode == "ScanningM3Reflectance")
        return MeasurementModeReflective;
    if (mode == "SingleAmbientLight")
        return MeasurementModeAmbient;
    return MeasurementModeUnknown;
}

void ScanningPlugin::filterToIlluminationMode(const std::string& index, std::string& out) const
{
    // Only the index "M2" gives "0"; every other index, including an empty one, gives "1".
    out = index == "M2" ? "0" : "1";
}

// Writes all three colour options unconditionally, under the lock.
void ScanningPlugin::setColourOptions()
{
    DeviceMutexGuard guard(*this);
    for (const auto& [key, value] : kColourOptions)
        mSdk->SetOption(mDevice, key, value);
}

// Writes only the options whose current value differs, so no SDK write happens when all three
// already hold.
void ScanningPlugin::keepColourOptions()
{
    DeviceMutexGuard guard(*this);
    for (const auto& [key, value] : kColourOptions)
        if (option(key) != value)
            mSdk->SetOption(mDevice, key, value);
}

// Rejects the switch while measuring or without a device. It accepts only a mode that is in the
// record's list and has an SDK name, and it compares TimeSinceLastCalibration before and after the
// switch to see whether the new mode lacks a calibration.
Error ScanningPlugin::changeMode(const std::string& mode)
{
    DeviceMutexGuard guard(*this);
    QNLogDebug("[%s::changeMode] - %s\n", mIdentity.className, mode.c_str());
    if (isMeasuring())
        return 23;
    if (!mDevice)
        return kQNErrorDeviceNotConnected;
    // atoi of an empty or non-numeric option gives 0, which counts here as calibrated.
    const int before = std::atoi(option("TimeSinceLastCalibration").c_str());
    std::vector<std::string> modes;
    device().modes(modes);
    const std::string sdkMode = newModeFromOldMode(mode);
    // A mode the record does not offer, or one without an SDK name, cannot be selected.
    if (modes.empty() || std::find(modes.begin(), modes.end(), mode) == modes.end() || sdkMode.empty())
        return 7;
    // Inside a table the hold position is released before the mode changes.
    if (inTable())
        mSdk->SetOption(mDevice, mSdk->tableOption("HoldPosition").c_str(), "0");
    const int result = mSdk->SetOption(mDevice, "MeasurementMode", sdkMode.c_str());
    logIfError(mSdk->function("SetOption").c_str(), result);
    // If setting the mode fails, the function returns before the recognition key, didSelectMode
    // and the colour options are touched.
    if (result != 0)
        return sdkError2Error(result);
    mSdk->SetOption(mDevice, "RecognitionKey", recognitionForMode(mode));
    didSelectMode(mode);
    setColourOptions();
    const int after = std::atoi(option("TimeSinceLastCalibration").c_str());
    // Example: before = 120 and after = -1 starts a calibration. If that calibration fails, the
    // record is marked uncalibrated and the black calibration is unset, yet changeMode still
    // returns no error.
    if (before >= 0 && after < 0) {
        // The old mode was calibrated and the new one is not: calibrate it now.
        const int calibrated = mSdk->Calibrate(mDevice);
        logIfError(mSdk->function("Calibrate").c_str(), calibrated);
        if (calibrated != 0) {
            device().setCalibrationStatus(kQNDeviceNotCalibrated);
            publishBlackCalibrated(false);
        }
    }
    updateAttributes();
    return kQNErrorNone;
}

// Refuses to run while measuring or without a device. It stops polling, homes a table, then runs
// calibrationPass over the supported modes and reselects the remembered mode. Polling resumes on
// both the early home-failure return and the normal end.
Error ScanningPlugin::calibrate()
{
    if (isMeasuring())
        return 5;
    if (!mDevice)
        return kQNErrorDeviceNotConnected;
    const bool wasPolling = isPolling();
    publishBlackCalibrated(false);
    if (wasPolling)
        stopPolling();
    if (inTable()) {
        const int home = withDevice([&] { return mSdk->MoveToHomePosition(mDevice); });
        logIfError(mSdk->function("MoveToHomePosition").c_str(), home);
        if (home != 0) {
            updateSoftwareMeasAvail();
            announceStatus();
            if (wasPolling)
                beginPolling();
            return sdkError2Error(home);
        }
    }
    device().setCalibrationStatus(kQNDeviceCalibrating);
    announceStatus();
    // The calibrating status is announced and the run loop gets one turn before the pass starts.
    runLoopOnce();

    const std::string remembered = currentSdkModeName();
    std::vector<std::string> modes;
    supportedModeList(modes);
    device().setModes(modes);
    const int error = calibrationPass();
    // The full supported list is set again after the pass, before the remembered mode is selected.
    device().setModes(modes);
    changeMode(remembered);
    device().setMode(remembered);
    // A table moves to two fixed positions after a successful pass, and after a failed one only
    // when visitsTableAfterFailedCalibration() allows it.
    if (inTable() && (error == 0 || visitsTableAfterFailedCalibration())) {
        DeviceMutexGuard guard(*this);
        mSdk->SetPosition(mDevice, ScanningPoint{100, 150});
        mSdk->SetPosition(mDevice, ScanningPoint{280, 150});
    }
    Error code = kQNErrorNone;
    if (error != 0) {
        device().setCalibrationStatus(kQNDeviceNotCalibrated);
        code = sdkError2Error(error);
    } else {
        device().setCalibrationStatus(kQNDeviceCalibrated);
    }
    // A failed pass leaves the black calibration undone: emission and ambient light must
    // not then measure as if it had succeeded.
    publishBlackCalibrated(code == kQNErrorNone);
    // The table's hold position is released again whatever the outcome.
    if (inTable())
        setOption(mSdk->tableOption("HoldPosition"), "0");
    updateSoftwareMeasAvail();
    announceStatus();
    if (wasPolling)
        beginPolling();
    if (updatesAttributesAfterCalibration())
        updateAttributes();
    return code;
}

void ScanningPlugin::clearCalibration()
{
    // The black-calibration flag is cleared at once. While a measurement runs, the SDK reset is
    // only marked as deferred through mResetDeferred; otherwise it is sent now.
    publishBlackCalibrated(false);
    if (isMeasuring()) {
        // A scan holds the instrument: the SDK forgets its calibrations when it has ended.
        mResetDeferred = true;
        return;
    }
    DeviceMutexGuard guard(*this);
    if (mDevice)
        mSdk->SetOption(mDevice, "Reset", calibrationResetValue());
    updateAttributes();
}

// True only when the record's mode is one of the given names, the device is uncalibrated and the
// black calibration has succeeded. For example, mode "SingleEmission" in the list, not calibrated
// and black calibrated gives true.
bool ScanningPlugin::measuresUncalibratedIn(std::initializer_list<const char*> modes)
{
    const std::string mode = recordMode();
    return std::any_of(modes.begin(), modes.end(), [&](const char* one) { return mode == one; }) &&
           calibrationStatus() == kQNDeviceNotCalibrated && mIsBlackCalibrated;
}

// Calibrates each supported mode except the two reflectance ones and stops at the first failure.
// It then restores the full list and the remembered mode and marks black as calibrated only if
// every mode succeeded. The code and the SDK's last error go into the response.
void ScanningPlugin::calibrateBlack(MutableResponse& response)
{
    DeviceMutexGuard guard(*this);
    const bool wasPolling = isPolling();
    if (wasPolling)
        stopPolling();
    const std::string remembered = currentSdkModeName();
    std::vector<std::string> modes;
    supportedModeList(modes);
    // The black calibration is what the reflectance modes do not need.
    for (const char* skipped : {"SingleReflectance", "ScanningReflectance"}) {
        const auto found = std::find(modes.begin(), modes.end(), skipped);
        if (found != modes.end())
            modes.erase(found);
    }
    Error code = kQNErrorNone;
    for (const std::string& mode : modes) {
        code = changeMode(mode);
        if (code != kQNErrorNone)
            break;
        const int result = mSdk->Calibrate(mDevice);
        logIfError(mSdk->function("Calibrate").c_str(), result);
        if (result != 0) {
            code = sdkError2Error(result);
            break;
        }
    }
    std::vector<std::string> all;
    supportedModeList(all);
    device().setModes(all);
    changeMode(remembered);
    device().setMode(remembered);
    publishBlackCalibrated(code == kQNErrorNone);
    updateSoftwareMeasAvail();
    announceStatus();
    if (wasPolling)
        beginPolling();
    response.setCode(code);
    response.setMessage(sdkGetLastError());
}

// Triggers one measurement, then reads it unreversed with row and column -1. Attributes are
// refreshed even when the read fails, and the read's result becomes the returned error.
Error ScanningPlugin::measure(MutableMeasurementSet& set)
{
    DeviceMutexGuard guard(*this);
    if (!mDevice)
        return kQNErrorDeviceNotConnected;
    const int result = mSdk->TriggerMeasurement(mDevice);
    logIfError(mSdk->function("TriggerMeasurement").c_str(), result);
    if (result != 0)
        return sdkError2Error(result);
    const int read = ReadMeasurementsFromDeviceIntoMeasurementSet(set, false, -1, -1);
    updateAttributes();
    return sdkError2Error(read);
}

bool ScanningPlugin::wantsAdvancedMeasurements()
{
    return true;
}

// A standalone instrument measures and replies at once. In a table, a running measurement gets a
// busy reply, position mode replies with the current position, and any other mode starts a scan.
void ScanningPlugin::advancedMeasure(const Command& command)
{
    if (!inTable()) {
        MutableResponse response(command);
        MutableMeasurementSet set;
        const Error code = measure(set);
        response.setCode(code);
        response.setMessage(code == kQNErrorNone ? "" : sdkGetLastError());
        response.setMeasurementSet(set);
        response.send();
        return;
    }
    if (isMeasuring()) {
        MutableResponse response(command);
        response.setCode(23);
        response.setMessage(kScanRunningText);
        response.send();
        return;
    }
    if (isPositionMode(recordMode())) {
        measurePositionAndSendResponse(command);
        return;
    }
    startScan(command);
}

void ScanningPlugin::AddPositionMeasurement(MutableMeasurementSet& set, const ScanningPoint& point)
{
    char x[255];
    char y[255];
    // Each coordinate is formatted with "%f" (12.5 gives "12.500000"), and the same x/y pair is
    // stored under both the Spectral and the Position representation.
    std::snprintf(x, sizeof x, "%f", static_cast<double>(point.x));
    std::snprintf(y, sizeof y, "%f", static_cast<double>(point.y));
    Measurement measurement;
    for (const char* space : {"Spectral", "Position"}) {
        ColorRepresentation color;
        color.setColorSpace(space);
        color.setAttributeForKey(x, "x");
        color.setAttributeForKey(y, "y");
        measurement.addColorRepresentation(color);
    }
    set.addMeasurement(measurement);
}

void ScanningPlugin::measurePositionAndSendResponse(const Command& command)
{
    const bool wasPolling = isPolling();
    if (wasPolling)
        stopPolling();
    // Without a device, result is -1 and the reply says not connected. With a device, the code
    // comes from sdkError2Error(result), so a failed option write or position read returns its
    // error and no measurement set.
    int result = mDevice ? setOption(mSdk->tableOption("IsVisorCoordinate"), "1") : -1;
    MutableResponse response(command);
    Error code = kQNErrorDeviceNotConnected;
    if (result == 0) {
        ScanningPoint point;
        result = position(point);
        logIfError(mSdk->function("GetPosition").c_str(), result);
        if (result == 0) {
            MutableMeasurementSet set;
            AddPositionMeasurement(set, point);
            response.setMeasurementSet(set);
        }
    }
    if (mDevice)
        code = sdkError2Error(result);
    response.setCode(code);
    response.setMessage(sdkGetLastError());
    response.send();
    if (wasPolling)
        beginPolling();
}

// Reads every sample first and converts only on success, so an SDK error leaves the set untouched
// and is returned as is.
int ScanningPlugin::ReadMeasurementsFromDeviceIntoMeasurementSet(MutableMeasurementSet& set, bool reversed,
                                                                 int row, int column)
{
    SampleReading reading;
    const int result = ReadSamplesFromDevice(reading);
    if (result != 0)
        return result;
    AddReadingToMeasurementSet(reading, set, reversed, row, column);
    return 0;
}

// Selects each index from the semicolon-separated AvailableResultIndexesKey in turn, counts its
// samples and reads a spectrum and a tristimulus value for each one. Indexes with no samples are
// left out, and any SDK error returns at once with the reading only partly filled.
int ScanningPlugin::ReadSamplesFromDevice(SampleReading& reading)
{
    DeviceMutexGuard guard(*this);
    reading.mode = measurementModeForMode(recordMode());
    reading.indexes.clear();
    const std::vector<std::string> indexes = SplitList(option("AvailableResultIndexesKey"), ';');
    const std::string setOptionName = mSdk->function("SetOption") + " filter";
    const std::string spectrumName = mSdk->function("GetSpectrum");
    const std::string labName = mSdk->function("GetTriStimulus");

    for (const std::string& index : indexes) {
        const int selected = mSdk->SetOption(mDevice, "ResultIndexKey", index.c_str());
        logIfError(setOptionName.c_str(), selected);
        if (selected != 0)
            return selected;
        // A negative count is clamped to 0, and mNumSamples ends up holding the last index's
        // count.
        const int count = std::max(0, mSdk->GetNumberOfAvailableSamples(mDevice));
        mNumSamples = count;
        QNLogDebug("ReadMeasurementsFromDeviceIntoMeasurementSet\n");
        QNLogDebug("    Found %d measurements for index %s\n", count, index.c_str());
        if (count == 0)
            continue;
        SampleReading::Index& read = reading.indexes.emplace_back();
        read.name = index;
        filterToIlluminationMode(index, read.illuminationMode);
        read.geometry = option("MeasurementGeometryKey");
        read.samples.resize(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            SampleReading::Sample& sample = read.samples[static_cast<std::size_t>(i)];
            // Each buffer is zeroed before its read, so any value the SDK does not fill reads as
            // 0.
            std::fill(std::begin(sample.spectrum), std::end(sample.spectrum), 0.0f);
            const int spectral = mSdk->GetSpectrum(mDevice, sample.spectrum, i);
            logIfError(spectrumName.c_str(), spectral);
            if (spectral != 0)
                return spectral;
            // The options hold across the index's reads: the reader keeps the SDK lock.
            if (i == 0)
                keepColourOptions();
            std::fill(std::begin(sample.lab), std::end(sample.lab), 0.0f);
            const int colorimetric = mSdk->GetTriStimulus(mDevice, sample.lab, i);
            logIfError(labName.c_str(), colorimetric);
            if (colorimetric != 0)
                return colorimetric;
        }
    }
    return 0;
}
