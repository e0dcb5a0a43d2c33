/*
 * Serves one handheld spectral instrument through a vendor SDK that is reached only through the
 * function table mSdk. connect first checks on USB that the SDK would open this process's own
 * instrument. It then asks the SDK, checks that the identifier it reports lies on this device's
 * hardware path, and publishes the serial, the attributes and the modes of the sensor position.
 * The offered modes are kept in the device record, and changeMode accepts only those, so
 * configureMode, setMode and calibrate all publish a list before changing the mode. The SDK's
 * callbacks positionChanged and buttonPressed act only while the message handler registered in
 * connect is still registered, and disconnect removes that handler before it resets the SDK.
 */
#include "HandheldInstrument.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/TextList.h"
#include "qnd/usb/DeviceIds.h"
#include "qnd/usb/Usb.h"

#include <strings.h>

#include <algorithm>
#include <iterator>

using namespace QuenraDevice;

namespace {

const char* const kSingleReflectance = DeviceModeSingleReflectance;
const char* const kScanningReflectance = DeviceModeScanningReflectance;
// The SDK's AvailableMeasurementModes list and its MeasurementMode option are compared with these
// names as exact text.
const char* const kSingleEmission = "SingleEmission";
const char* const kSingleAmbientLight = "SingleAmbientLight";

// The SDK's results as response codes; 6 also drops the calibration (sdkError2Error).
const int kCalibrationLost = 6;
// Maps SDK results to response codes; only result 6 has a side effect, applied in sdkError2Error
// below.
const SdkErrorTable kErrors({{0, kQNErrorNone},
                             {1, 3},
                             {2, 1},
                             {3, 29},
                             {4, 28},
                             {5, 30},
                             {kCalibrationLost, kQNErrorNeedsCalibration},
                             {7, 31},
                             {8, 24},
                             {9, 25},
                             {10, 32},
                             {11, 33},
                             {12, 10},
                             {13, 9},
                             {14, 34},
                             {15, 27}},
                            kQNErrorDevice);

// The modes each sensor position offers, in the order they are offered; the first is
// the one the position selects. A position not listed offers none.
struct PositionModes
{
    const char* position;
    std::vector<const char*> modes;
};
// Substrate offers three modes. WhiteTile offers none, so configureMode selects "" there. Any
// other position, the empty one included, has no row.
const PositionModes kPositions[] = {
    {"Substrate", {kSingleReflectance, kScanningReflectance, kSingleEmission}},
    {"WhiteTile", {}},
    {"Projector", {kSingleEmission}},
    {"Ambient", {kSingleAmbientLight}},
};

// Exact, case-sensitive match on the position name; returns nullptr when no row matches.
const PositionModes* PositionRow(const std::string& position)
{
    const auto found = std::find_if(std::begin(kPositions), std::end(kPositions),
                                    [&](const PositionModes& row) { return position == row.position; });
    return found == std::end(kPositions) ? nullptr : &*found;
}

// Size of the spectrum buffer filled by GetSpectrum and handed to SpectralRepresentation.
const std::size_t kBands = 36;

} // namespace

// Installs kErrors so the base class's sdkError2Error maps through it, and lets a button press
// start a calibration.
HandheldInstrument::HandheldInstrument(const HandheldSdk& sdk, QNStringRef devicePath, QNStringRef pluginPath,
                                       QNStringRef instanceID)
    : DevicePlugin(devicePath, pluginPath, instanceID), mSdk(sdk)
{
    const std::string signature = std::string(mSdk.className) + "(QNStringRef, QNStringRef, QNStringRef)";
    logSignature(signature.c_str());
    setErrorTable(&kErrors);
    setAutoCalibrateOnButtonPress(true);
}

HandheldInstrument::~HandheldInstrument()
{
    // The SDK would call a handler whose context is gone.
    if (mHandlerRegistered)
        mSdk.RemoveDeviceMessageHandler();
}

// IsPhoto is compared without regard to case: "YES" gives "<className> Photo", "no" gives
// "<className> Design", and anything else, including an unset option, gives "<className>
// Photo/Design".
void HandheldInstrument::displayName(std::string& name)
{
    const std::string photo = option("IsPhoto");
    name = mSdk.className;
    if (strcasecmp(photo.c_str(), "yes") == 0)
        name += " Photo";
    else if (strcasecmp(photo.c_str(), "no") == 0)
        name += " Design";
    else
        name += " Photo/Design";
}

// The base mapping comes first; result 6 additionally marks the instrument as uncalibrated and
// announces that before the code is returned.
Error HandheldInstrument::sdkError2Error(int sdkError)
{
    const Error error = DevicePlugin::sdkError2Error(sdkError);
    if (sdkError == kCalibrationLost) {
        device().setCalibrationStatus(0);
        announceStatus();
    }
    return error;
}

const char* HandheldInstrument::sdkGetLastError()
{
    // The text is kept in mLastError so the returned pointer stays valid until the next call.
    mLastError = option("LastErrorText");
    return mLastError.c_str();
}

DevicePluginConnectResult HandheldInstrument::connect()
{
    logSignature("connect()");
    // Asking the SDK opens an instrument: when that would be another's, it is not asked.
    std::string why;
    if (!sdkWouldTakeOwnInstrument(why)) {
        QNLogInfo("Cannot get connection to %s: %s\n", mSdk.connectName, why.c_str());
        setConnectFailure(why);
        return kDevicePluginConnectFailed;
    }
    // The SDK never reported this instrument, so the reset passes false and skips the instrument
    // reset.
    if (!askConnected()) {
        const std::string error = option("LastErrorText");
        QNLogInfo("Cannot get connection to %s, err: %s\n", mSdk.connectName, error.c_str());
        setConnectFailure("the SDK cannot reach it" + (error.empty() ? std::string() : ": " + error));
        resetSdk(false);
        return kDevicePluginConnectFailed;
    }

    const std::optional<std::string> identifier = optionText("VantorDeviceIdentifier");
    QNLogInfo("Path for %s is: %s\n", mSdk.connectName, identifier ? identifier->c_str() : "(null)");
    if (!identifier || identifier->empty()) {
        setConnectFailure("the SDK does not say which instrument it opened");
        resetSdk(false);
        return kDevicePluginConnectFailed;
    }
    // The SDK serves whichever instrument it found first: it must be the one this process
    // was started for. Whole path components only, the hardware path continuing the
    // identifier: a bare prefix would take ".../1-1" for the instrument at ".../1-10".
    if (identifier->size() > devicePath().size() || !MatchesHardwarePath(*identifier)) {
        QNLogInfo("Wrong tinto on bus, quitting\n");
        setConnectFailure("the SDK opened the instrument at " + *identifier + " in its place");
        resetSdk(false);
        return kDevicePluginConnectFailed;
    }

    // Set before the handler is registered; disconnect passes it to resetSdk to decide whether the
    // instrument itself is reset.
    mConnected = true;
    device().setSerialNumber(option("SerialNumber"));
    device().setCalibrationStatus(0);
    device().setSoftwareMeasurementAvailable(false);

    // mHandlerRegistered gates positionChanged, buttonPressed, disconnect's removal and the
    // destructor's removal.
    logResult("AddDeviceMessageHandler", mSdk.AddDeviceMessageHandler(this));
    mHandlerRegistered = true;

    // configureMode publishes the position's modes.
    const std::string position = option("SensorPosition");
    // The mode is "" when the position offers none or the SDK refuses the position's first mode.
    device().setMode(configureMode(position));

    device().setAttributeForKey(position, "SensorPosition");
    // Read after configureMode, so the attribute shows the mode the SDK actually took.
    device().setAttributeForKey(option("MeasurementMode"), "MeasurementMode");
    device().setAttributeForKey(option("ChipId"), "ChipID");
    device().setAttributeForKey(option("VersionString"), "Firmware");
    device().setAttributeForKey(option("Supplier"), "Supplier");
    device().setAttributeForKey(option("IsPhoto"), "IsPhoto");
    device().setAttributeForKey(option("IsDesign"), "IsDesign");
    return kDevicePluginConnected;
}

// 0 means connected. With asksConnectedTwice set, a failed first answer is followed by a
// two-second wait on the plug-in clock and a second ask, and only that second answer counts.
bool HandheldInstrument::askConnected()
{
    int result = mSdk.IsConnected();
    if (mSdk.asksConnectedTwice && result != 0) {
        CurrentPluginClock().sleepSeconds(2.0);
        result = mSdk.IsConnected();
    }
    logResult("IsConnected", result);
    return result == 0;
}

// Clears everything connect published, removes the handler only if it was registered, then resets
// the SDK; the result is true in every case.
bool HandheldInstrument::disconnect()
{
    logSignature("disconnect()");
    device().setSerialNumber("");
    device().setCalibrationStatus(0);
    device().setSoftwareMeasurementAvailable(false);
    device().clearAttributes();
    device().setModes({});
    if (mHandlerRegistered) {
        mHandlerRegistered = false;
        logResult("RemoveDeviceMessageHandler", mSdk.RemoveDeviceMessageHandler());
    }
    resetSdk(mConnected);
    mConnected = false;
    return true;
}

// Intersects the position's row with the SDK's semicolon-separated list, keeping the row's order.
// Example: position Substrate with list "SingleEmission;SingleReflectance" gives
// {SingleReflectance, SingleEmission}.
void HandheldInstrument::supportedModeList(std::vector<std::string>& modes) const
{
    modes.clear();
    const PositionModes* row = PositionRow(option("SensorPosition"));
    if (row == nullptr)
        return;
    const std::vector<std::string> listed = SplitList(option("AvailableMeasurementModes"), ';');
    for (const char* mode : row->modes)
        if (std::find(listed.begin(), listed.end(), mode) != listed.end())
            modes.emplace_back(mode);
}

const char* HandheldInstrument::configureMode(const std::string& position)
{
    std::vector<std::string> modes;
    // Publishing first is needed because changeMode checks the mode against device().modes().
    supportedModeList(modes);
    device().setModes(modes);
    const PositionModes* row = PositionRow(position);
    if (row == nullptr || row->modes.empty())
        return "";
    const char* chosen = row->modes.front();
    // A mode the instrument is not in would be carried by every measurement: when the SDK
    // does not take it (not listed, or refused), the record shows none.
    return changeMode(chosen) == kQNErrorNone ? chosen : "";
}

// Refuses modes that are not published, before the SDK is called. A failed MeasurementMode change
// goes through sdkError2Error, so result 6 also drops the calibration. The results of the
// follow-up options are only logged and never fail the change.
Error HandheldInstrument::changeMode(const std::string& mode)
{
    std::vector<std::string> offered;
    device().modes(offered);
    if (std::find(offered.begin(), offered.end(), mode) == offered.end())
        return kQNErrorModeNotOffered;
    const int result = mSdk.SetOption("MeasurementMode", mode.c_str());
    logResult("SetOption", result);
    if (result != 0)
        return sdkError2Error(result);
    // Scanning also needs basic recognition; Lab, D50 and the 2° observer are set again on every
    // successful change.
    if (mode == kScanningReflectance)
        logResult("SetOption", mSdk.SetOption("Recognition", "RecognitionBasic"));
    logResult("SetOption", mSdk.SetOption("ColorSpaceDescription.Type", "CIELab"));
    logResult("SetOption", mSdk.SetOption("Colorimetric.Illumination", "D50"));
    logResult("SetOption", mSdk.SetOption("Colorimetric.Observer", "TwoDegree"));
    return kQNErrorNone;
}

const char* HandheldInstrument::measurementModeForMode(const std::string& mode) const
{
    if (mode == kSingleEmission)
        return MeasurementModeEmissive;
    if (mode == kSingleReflectance || mode == kScanningReflectance)
        return MeasurementModeReflective;
    if (mode == kSingleAmbientLight)
        return MeasurementModeAmbient;
    return MeasurementModeUnknown;
}

Error HandheldInstrument::setMode(const std::string& mode)
{
    logSignature("setMode(const std::string&)");
    const Error changed = changeMode(mode);
    // Refreshed even when the change failed, so the record shows the mode the SDK is actually in.
    device().setAttributeForKey(option("MeasurementMode"), "MeasurementMode");
    if (changed != kQNErrorNone)
        return changed;
    device().setMode(mode);
    publishSoftwareMeasurement(mode);
    announceStatus();
    return kQNErrorNone;
}

// Re-runs configureMode for the new position, so the offered modes, the selected mode and software
// measurement follow the sensor.
void HandheldInstrument::positionChanged()
{
    // A message handed over before the instrument was let go: the SDK's next call would
    // take the instrument again.
    if (!mHandlerRegistered)
        return;
    const std::string position = option("SensorPosition");
    const std::string mode = configureMode(position);
    device().setAttributeForKey(position, "SensorPosition");
    device().setMode(mode);
    device().setAttributeForKey(option("MeasurementMode"), "MeasurementMode");
    publishSoftwareMeasurement(mode);
    announceStatus();
}

// The calibration position starts a calibration; any other position starts a measurement.
void HandheldInstrument::buttonPressed()
{
    if (!mHandlerRegistered)
        return;
    if (mSdk.GetSensorPosition() == kCalibrationPosition)
        hardwareInitiatedCalibrateCommand();
    else
        hardwareInitiatedMeasurementCommand();
}

Error HandheldInstrument::calibrate()
{
    logSignature("calibrate()");
    // -1 is announced for the whole run; the end result is 1 only if every mode calibrated.
    device().setCalibrationStatus(-1);
    announceStatus();

    const std::string current = option("MeasurementMode");
    // Empty entries never name a mode: a trailing ";" must not fail the calibration.
    std::vector<std::string> all = SplitList(option("AvailableMeasurementModes"), ';');
    all.erase(std::remove(all.begin(), all.end(), std::string()), all.end());
    std::vector<std::string> offered;
    device().modes(offered);
    // changeMode takes only offered modes.
    device().setModes(all);

    Error modeFailure = kQNErrorNone;
    int sdkFailure = 0;
    // Each listed mode is selected and calibrated in turn, stopping at the first mode change or
    // SDK calibration that fails. Example: "SingleReflectance;SingleEmission;" gives two
    // calibrations.
    for (const std::string& mode : all) {
        modeFailure = changeMode(mode);
        if (modeFailure != kQNErrorNone)
            break;
        sdkFailure = mSdk.Calibrate();
        logResult("Calibrate", sdkFailure);
        if (sdkFailure != 0)
            break;
    }

    device().setModes(offered);
    // Restores the offered list first, because changeMode checks against it; the result of
    // restoring the mode is not checked.
    changeMode(current);
    const bool calibrated = modeFailure == kQNErrorNone && sdkFailure == 0;
    device().setCalibrationStatus(calibrated ? 1 : 0);
    device().setSoftwareMeasurementAvailable(calibrated && current != kScanningReflectance);
    announceStatus();
    // An SDK calibration failure is reported in preference to a mode failure.
    if (sdkFailure != 0)
        return sdkError2Error(sdkFailure);
    return modeFailure;
}

Error HandheldInstrument::measure(MutableMeasurementSet& set)
{
    logSignature("measure(QuenraDevice::MutableMeasurementSet&)");
    const int triggered = mSdk.TriggerMeasurement();
    logResult("TriggerMeasurement", triggered);
    if (triggered != 0)
        return sdkError2Error(triggered);

    // A null device mode is treated as "", which maps to the unknown measurement mode.
    const char* measurementMode = measurementModeForMode(device().mode() ? device().mode() : "");
    const std::int64_t samples = mSdk.GetNumberOfAvailableSamples();
    // Each sample becomes one measurement carrying a spectrum and then Lab. Zero samples gives an
    // empty set with success. A failure returns at once, but the measurements already added stay
    // in the set.
    for (std::int64_t sample = 0; sample < samples; ++sample) {
        float spectrum[kBands] = {};
        const int spectral = mSdk.GetSpectrum(spectrum, sample);
        logResult("GetSpectrum", spectral);
        if (spectral != 0)
            return sdkError2Error(spectral);
        Measurement measurement;
        measurement.setMode(measurementMode);
        measurement.addColorRepresentation(SpectralRepresentation(spectrum, kBands));

        float lab[3] = {};
        const int tristimulus = mSdk.GetTriStimulus(lab, sample);
        logResult("GetTriStimulus", tristimulus);
        if (tristimulus != 0)
            return sdkError2Error(tristimulus);
        measurement.addColorRepresentation(LabRepresentation(lab));
        set.addMeasurement(measurement);
    }
    return kQNErrorNone;
}

// Takes no commands of its own; every command goes to the base class's handling.
bool HandheldInstrument::processCommand(const Command&, MutableResponse&)
{
    return false;
}

std::string HandheldInstrument::sensorPosition() const
{
    return option("SensorPosition");
}

void HandheldInstrument::lostCalibration()
{
    device().setCalibrationStatus(0);
    device().setSoftwareMeasurementAvailable(false);
    announceStatus();
}

// Tells an unset option (nullopt) apart from an empty one; option() turns both into "".
std::optional<std::string> HandheldInstrument::optionText(const char* key) const
{
    const char* text = mSdk.GetOption(key);
    if (text == nullptr)
        return std::nullopt;
    return std::string(text);
}

std::string HandheldInstrument::option(const char* key) const
{
    return optionText(key).value_or(std::string());
}

void HandheldInstrument::logResult(const char* function, int result)
{
    // Error results are logged under the SDK's function prefix followed by the function name.
    logIfError((std::string(mSdk.functionPrefix) + function).c_str(), result);
}

void HandheldInstrument::logSignature(const char* signature) const
{
    QNLogDebug("%s::%s\n", mSdk.className, signature);
}

// "Reset Tinto" is sent only when the SDK holds this process's own instrument; "Reset All" is sent
// every time.
void HandheldInstrument::resetSdk(bool ownInstrument)
{
    // A reset of the instrument goes to whichever one the SDK holds, or would open for it.
    if (ownInstrument)
        mSdk.SetOption("Reset", "Tinto");
    mSdk.SetOption("Reset", "All");
}

// Works only from USB enumeration, before the SDK opens anything. The SDK takes the first matching
// instrument, so the answer is true when none is attached or the first one is ours. Example:
// attached [A, B] with ours at B gives false, with the reason that B cannot be served beside A.
bool HandheldInstrument::sdkWouldTakeOwnInstrument(std::string& why) const
{
    const std::vector<qnd::usb::DeviceInfo> attached =
        qnd::usb::Bus::Get().enumerateMatching(qnd::usb::ids::kQuenraVendorId, mSdk.productId);
    // None attached: the SDK finds nothing to open, and says so itself.
    if (attached.empty() || MatchesHardwarePath(attached.front().hardwarePath))
        return true;
    const bool ownAttached =
        std::any_of(attached.begin(), attached.end(), [this](const qnd::usb::DeviceInfo& info) {
            return MatchesHardwarePath(info.hardwarePath);
        });
    why = std::string("the SDK serves one ") + mSdk.className + " per computer, the first it finds (at " +
          attached.front().hardwarePath + ")" +
          (ownAttached ? "; this one cannot be served beside it" : "; none is attached at this path");
    return false;
}

// Scanning reflectance never offers software measurement, and other modes offer it only while the
// calibration status is 1.
void HandheldInstrument::publishSoftwareMeasurement(const std::string& mode)
{
    device().setSoftwareMeasurementAvailable(mode != kScanningReflectance &&
                                             device().calibrationStatus() == 1);
}
