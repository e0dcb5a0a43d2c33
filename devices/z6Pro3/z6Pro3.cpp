/*
 * Drives a z6Pro3 spectrophotometer, on its own or mounted in its scanning table, on top of the
 * shared scanning plug-in class, which receives the SDK, mode table, error table and USB ids
 * through kIdentity. SDK events come in through the static handler, go to deviceEvent, and are
 * handed to the main loop by small performers, so button presses, head changes and table connects
 * are handled there. A head or configuration change is put off while deferWhileScanning says so.
 * Otherwise it refreshes the offered modes, moves the record's mode to the mounted head's kind (M3
 * or not) and announces status. setMode takes only modes of the mounted head's kind, and
 * calibrationPass calibrates each available mode of the current kind in turn.
 */
#include "z6Pro3.h"

#include "ChartScanController.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "qnd/usb/DeviceIds.h"

#include <algorithm>

using namespace QuenraDevice;

namespace {

// Each pair maps a record mode name to an SDK MeasurementMode name; isModeM3 checks names from the
// second column, so only the two M3 reflectance rows count as M3.
const ModeTable<std::string> kModes({
    {"SingleReflectance", "ReflectanceSpot"},
    {"ScanningReflectance", "ReflectanceScan"},
    {"SingleM3Reflectance", "ReflectanceM3Spot"},
    {"ScanningM3Reflectance", "ReflectanceM3Scan"},
    {"EmissionScan", "EmissionScan"},
    {"SingleEmission", "EmissionSpot"},
    {"SingleAmbientLight", "AmbientLightSpot"},
    {"MeasurementModeUndefined", "MeasurementModeUndefined"},
    {"", ""},
});

// SDK results 0 to 72; every result not listed (3 to 8, 16, 25 to 50, ... and anything
// outside 0..72) is 14.
const SdkErrorTable kErrors({{0, 0},   {1, 27},  {2, 77},  {9, 70},  {10, 9},  {11, 3},  {12, 1},
                             {13, 11}, {14, 10}, {15, 16}, {17, 33}, {18, 24}, {19, 34}, {20, 69},
                             {21, 78}, {22, 79}, {23, 80}, {24, 68}, {51, 81}, {52, 29}, {53, 82},
                             {54, 68}, {60, 25}, {61, 32}, {62, 63}, {63, 64}, {64, 20}, {65, 49},
                             {66, 66}, {67, 67}, {68, 83}, {71, 28}, {72, 65}},
                            kQNErrorDevice);

// Given to ScanningPlugin at construction: the SDK table, both lookup tables, the vendor id, the
// two product ids (the instrument alone and the table) and the plug-in name.
const ScanningPlugin::Identity kIdentity = {
    &z6Pro3::Sdk(),
    &kModes,
    &kErrors,
    qnd::usb::ids::kQuenraVendorId,
    qnd::usb::ids::kZ6Pro3ProductId,
    qnd::usb::ids::kZ6iO3ProductId,
    "z6Pro3",
};

// Substring test; an empty `part` is found in any text, so it always yields true.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Posted from deviceEvent with PerformOnMainLoop, so buttonPressed runs on the main loop and not
// in the SDK's callback.
class z6Pro3ButtonPressPerformer : public DevicePluginPerformer<z6Pro3>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override
    {
        QNLog("Performing z6 button press on device center runLoop\n");
        mPlugin.buttonPressed();
    }
};

// Arrival and departure both end in deviceConfigurationDidChange, which rereads the modes
// whichever way the table changed.
class z6Pro3ConnectToIOPerformer : public DevicePluginPerformer<z6Pro3>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override
    {
        QNLog("Performing connect of z6 from IO\n");
        mPlugin.deviceConfigurationDidChange();
    }
};

class z6Pro3DisconnectFromIOPerformer : public DevicePluginPerformer<z6Pro3>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override
    {
        QNLog("Performing disconnect of z6Pro3 from IO\n");
        mPlugin.deviceConfigurationDidChange();
    }
};

// The head change reaches the record on the main loop, as every other event does.
class z6Pro3HeadChangePerformer : public DevicePluginPerformer<z6Pro3>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override { mPlugin.headChanged(); }
};

} // namespace

z6Pro3::z6Pro3(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : ScanningPlugin(devicePath, pluginPath, instanceID, kIdentity)
{
}

z6Pro3::~z6Pro3() = default;

std::unique_ptr<ChartScanController> z6Pro3::makeScanController()
{
    return std::make_unique<z6Pro3ScanController>(*this);
}

void z6Pro3::displayName(std::string& name)
{
    // The name is fixed only for the instrument alone; in the table the base class supplies it.
    if (mDeviceType == kDeviceTypeAlone)
        name = "z6Pro 3";
    else
        DevicePlugin::displayName(name);
}

bool z6Pro3::isModeM3(const std::string& mode) const
{
    // The name is translated to its SDK form first, so both record names ("SingleM3Reflectance")
    // and SDK names are checked against the M3 SDK names.
    const std::string sdkMode = newModeFromOldMode(mode);
    return sdkMode == "ReflectanceM3Spot" || sdkMode == "ReflectanceM3Scan";
}

bool z6Pro3::isHeadMounted(const char* head)
{
    // Holds the device mutex across both option reads. Without a head sensor the answer is false
    // for every head; otherwise `head` must equal one whole token of DeviceHeadSensorKey, not a
    // part of one.
    DeviceMutexGuard guard(*this);
    if (option("HasHeadSensor") != "1")
        return false;
    const std::vector<std::string> heads = Tokenizer(option("DeviceHeadSensorKey"));
    return std::find(heads.begin(), heads.end(), head) != heads.end();
}

// ---- Events ----

void z6Pro3::__FPtr_Z6PRO3_DeviceEventHandler(Z6PRO3_Device_*, unsigned event, void* context)
{
    // The context is cast back to ScanningPlugin before the downcast to z6Pro3, because the void
    // pointer is only valid as the type it was stored as.
    static_cast<z6Pro3*>(static_cast<ScanningPlugin*>(context))->deviceEvent(event);
}

void z6Pro3::deviceEvent(unsigned event)
{
    // Runs in the SDK's callback. Button, head-change and table events are posted to the main
    // loop, ScanReadyToMove is only logged, and any other event is ignored.
    switch (event) {
    case eZ6Pro3ButtonPressed:
        QNLog("Sending z6 button press to device center runLoop\n");
        PerformOnMainLoop<z6Pro3ButtonPressPerformer>(*this);
        break;
    case eZ6Pro3ScanReadyToMove:
        QNLog("event: eZ6Pro3ScanReadyToMove\n");
        break;
    case eZ6Pro3HeadChanged:
        QNLog("event: eZ6Pro3HeadChanged\n");
        PerformOnMainLoop<z6Pro3HeadChangePerformer>(*this);
        break;
    // Arrival and departure are forwarded only when the instrument sits in the table; for the
    // instrument alone they are only logged.
    case eZ6Pro3Arrival:
        QNLog("event: eZ6Pro3Arrival\n");
        // The type is fixed at connect: no lock needed to read it here.
        if (inTable()) {
            QNLog("Sending z6Pro3 connect to IO3\n");
            PerformOnMainLoop<z6Pro3ConnectToIOPerformer>(*this);
        }
        break;
    case eZ6Pro3Departure:
        QNLog("event: eZ6Pro3Departure\n");
        if (inTable()) {
            QNLog("Sending z6Pro3 disconnect from IO3\n");
            PerformOnMainLoop<z6Pro3DisconnectFromIOPerformer>(*this);
        }
        break;
    default:
        break;
    }
}

void z6Pro3::headChanged()
{
    // Returns when no device is open, or when deferWhileScanning, given this change's own flag,
    // puts the change off.
    if (!mDevice || deferWhileScanning(mHeadChangeDeferred))
        return;
    clearCalibrationWhenHeadChanged();
    // Without this the mounted head's modes stay unoffered until a reconnect: SetMode
    // would answer 7 for them and the record would keep a mode the head refuses.
    std::vector<std::string> modes;
    supportedModeList(modes);
    device().setModes(modes);
    const bool m3Head = isHeadMounted("M3");
    // When the record's mode is of the other kind than the mounted head, the mode is emptied and
    // then set to the head's single-spot mode. For example, ScanningReflectance with an M3 head
    // mounted ends in SingleM3Reflectance.
    if (isModeM3(recordMode()) != m3Head) {
        device().setMode("");
        setMode(m3Head ? "SingleM3Reflectance" : "SingleReflectance");
    }
    // Availability and attributes are recomputed after the mode change, so the announced status
    // carries the new mode.
    updateSoftwareMeasAvail();
    updateAttributes();
    announceStatus();
}

void z6Pro3::clearCalibrationWhenHeadChanged()
{
    // The head key is read under the device lock taken by withDevice.
    const std::string head = withDevice([&] { return option("DeviceHeadSensorKey"); });
    // Calibration is cleared only when neither name contains the other. For example, "None"
    // against "M3" clears it and stores "M3". An empty name on either side counts as contained, so
    // nothing is cleared.
    if (!Contains(head, mHeadSensor) && !Contains(mHeadSensor, head)) {
        mHeadSensor = head;
        clearCalibration();
    }
}

void z6Pro3::deviceConfigurationDidChange()
{
    QNLog("IO3 - device configuration changed\n");
    // Uses the same deferral as headChanged, with its own flag.
    if (!mDevice || deferWhileScanning(mConfigurationDeferred))
        return;
    refreshModes();
    announceStatus();
}

// ---- Calibration and modes ----

int z6Pro3::calibrationPass()
{
    setOption("PrecisionCalibration", "1");
    DeviceMutexGuard guard(*this);
    std::string available;
    // If no mode of the current kind gets calibrated, the result of reading
    // AvailableMeasurementModes is returned; each calibrated mode resets it to 0.
    int error = fixedBufferOption("AvailableMeasurementModes", 65000, available);
    const bool m3 = isModeM3(recordMode());
    for (const std::string& sdkMode : Tokenizer(available)) {
        // Modes are sorted by "M3" in their SDK name. For example, with the record in
        // SingleReflectance, ReflectanceSpot is calibrated and ReflectanceM3Spot is skipped.
        if (Contains(sdkMode, "M3") != m3)
            continue;
        QNLogDebug("Calibrating: %s\n", sdkMode.c_str());
        // The first failing SetOption or Calibrate ends the pass and returns the SDK's result as
        // it is.
        int result = mSdk->SetOption(mDevice, "MeasurementMode", sdkMode.c_str());
        if (result != 0) {
            QNLog("Calibrating - Set Mode Err: %d\n", result);
            return result;
        }
        result = mSdk->Calibrate(mDevice);
        if (result != 0) {
            QNLog("Calibrating Err: %d\n", result);
            return result;
        }
        error = 0;
    }
    return error;
}

Error z6Pro3::setMode(const std::string& requested)
{
    // Refused with 4 while a measurement runs, before the connection is checked.
    if (isMeasuring())
        return 4;
    if (!mDevice)
        return kQNErrorDeviceNotConnected;
    const std::string current = recordMode();
    const bool m3Head = isHeadMounted("M3");
    std::string mode = requested;
    // With no current mode and an M3 head mounted, any request is replaced by SingleM3Reflectance.
    if (current.empty() && m3Head)
        mode = "SingleM3Reflectance";
    QNLogDebug("[z6Pro3::setMode] - current mode: %s\n", current.c_str());
    QNLogDebug("[z6Pro3::setMode] - new mode: %s\n", mode.c_str());
    // A mode of the other kind than the mounted head is refused with 4, and nothing changes.
    if (isModeM3(mode) != m3Head)
        return 4;
    // Crossing between M3 and non-M3 modes drops the calibration, because calibrationPass
    // calibrates one kind at a time.
    if (isModeM3(current) != isModeM3(mode))
        clearCalibration();
    const Error result = changeMode(mode);
    // On failure the record takes the SDK's current mode name, so it keeps showing what the device
    // actually uses.
    device().setMode(result == kQNErrorNone ? mode : currentSdkModeName());
    updateAttributes();
    updateSoftwareMeasAvail();
    announceStatus();
    return result;
}

bool z6Pro3::canMeasureIfNotCalibrated()
{
    // Measuring without calibration is allowed only in the two single emission and ambient-light
    // modes.
    return measuresUncalibratedIn({"SingleEmission", "SingleAmbientLight"});
}

void z6Pro3::clearCalibration()
{
    // The record is marked not calibrated before the base class clears its own calibration state.
    device().setCalibrationStatus(kQNDeviceNotCalibrated);
    ScanningPlugin::clearCalibration();
}

void z6Pro3::updateSoftwareMeasAvail()
{
    const std::string mode = recordMode();
    const bool scanning = mode == "ScanningReflectance" || mode == "ScanningM3Reflectance";
    // Calibrated alone in ScanningReflectance gives false; the same in the table, or alone in a
    // spot mode, gives true.
    device().setSoftwareMeasurementAvailable(
        canMeasureIfNotCalibrated() ||
        (calibrationStatus() == kQNDeviceCalibrated && (inTable() || !scanning)));
}

// ---- Attributes ----

void z6Pro3::addAttributes(MutableDevice& record)
{
    // The first attributes pass records the mounted head, which clearCalibrationWhenHeadChanged
    // later compares against.
    if (mHeadSensor == "None")
        mHeadSensor = option("DeviceHeadSensorKey");
    // Scan positions are published only in EmissionScan with at least 6 samples.
    if (option("MeasurementMode") == "EmissionScan" && mNumSamples >= 6) {
        std::string positions;
        bufferOption("EmissionScanPositions", positions);
        record.setAttributeForKey(positions, "EmissionScanPositions");
    }
    // The token is always published as "0".
    record.setAttributeForKey("0", "CalibrationMatrixToken");
    setOptionAttribute("SDKVersion", "SDKVersion");
    addCalibrationAttributes(record);
    for (const char* key : {"EmissionScanIntegrationTime", "PatchesPerLine"})
        setOptionAttribute(key, key);
    setFlagAttribute("AdaptiveMeasurement", "AdaptiveMeasurement");
    for (const char* key : {"PrecisionCalibration", "EmissionBacklight", "DeviceHeadSensorKey",
                            "MeasurementMode", "DeviceTypeKey"})
        setOptionAttribute(key, key);
    addTableAttributes("Z6PRO3T_");
    setOptionAttribute("Illumination", "AvailableResultIndexesKey");
    addRecognitionAndSupplierAttributes();
    setFeaturesAttribute({"HasWavelengthLed", "HasZebraRulerSensor", "HasIndicatorLed", "HasAmbientLight",
                          "HasLowResolution"});
    setSplitAttribute("AvailableIlluminations", "AvailableIlluminationsKey");
    record.setArrayAttributeForKey({"IndicatorLedSucceeded", "IndicatorLedFailed", "IndicatorLedWrongRow",
                                    "IndicatorLedWait4Scan", "IndicatorLedOff"},
                                   "AvailableIndicatorLedKeys");
    // The recognised-patch count is added only for reflectance scans that use correlation
    // recognition, converted to a 32-bit integer.
    if (recordMode() == "ScanningReflectance" && option("RecognitionKey") == "RecognitionCorrelation")
        record.setIntegerAttributeForKey(Integer32(option("RecognitionRecognizedPatches")),
                                         "RecognitionRecognizedPatches");
}
