/*
 * The z6Pro device plug-in is built on ScanningPlugin, which receives an identity naming the SDK
 * functions, a mode table, an SDK-result-to-error table, the vendor id and two product ids. The
 * methods here answer the base's per-model questions: display name, serial key, recognition,
 * measurement mode, position mode and visor coordinates. SDK device events reach the static
 * handler, and apart from scan-ready each is queued as a performer to run on the main loop. Mode
 * changes, configuration changes and a not-calibrated result all end by recomputing whether
 * software measurement is available.
 */
#include "z6Pro.h"

#include "ScanController.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "qnd/usb/DeviceIds.h"

#include <strings.h>

using namespace QuenraDevice;

namespace {

// Pairs each mode name that the methods below compare against with a second name; for example,
// "ScanningReflectance" pairs with "ReflectanceScan".
const ModeTable<std::string> kModes({
    {"SingleReflectance", "ReflectanceSpot"},
    {"ScanningReflectance", "ReflectanceScan"},
    {"SingleEmission", "EmissionSpot"},
    {"SingleAmbientLight", "AmbientLightSpot"},
    {"ScanningAmbientLight", "AmbientLightScan"},
    {"SingleReflectanceDual", "DualReflectanceSpot"},
    {"ScanningReflectanceDual", "DualReflectanceScan"},
    {"MeasurementModeUndefined", "MeasurementModeUndefined"},
    {"", ""},
});

// Every result not listed (negative ones included) is 14.
const SdkErrorTable kErrors({{0, 0},     {1, 27},    {2, 9},     {9, 70},    {10, 9},    {11, 3},
                             {12, 1},    {13, 11},   {14, 10},   {15, 16},   {17, 33},   {18, 24},
                             {19, 34},   {20, 69},   {51, 29},   {52, 29},   {53, 62},   {54, 68},
                             {60, 25},   {61, 32},   {62, 63},   {63, 64},   {64, 20},   {65, 49},
                             {66, 66},   {67, 67},   {71, 28},   {72, 65},   {2002, 36}, {2003, 37},
                             {2004, 71}, {2005, 40}, {2007, 72}, {2008, 73}, {2009, 74}},
                            kQNErrorDevice);

// Passed to ScanningPlugin by the constructor; the two product ids cover both the instrument and
// the table.
const ScanningPlugin::Identity kIdentity = {
    &z6Pro::Sdk(),
    &kModes,
    &kErrors,
    qnd::usb::ids::kQuenraVendorId,
    qnd::usb::ids::kZ6ProProductId,
    qnd::usb::ids::kZ6iOProductId,
    "z6Pro",
};

// The SDK result that logIfError treats as a lost calibration.
constexpr int kNotCalibrated = 13;

// Queued by deviceEvent, so buttonPressed runs on the main loop and not in the SDK's event
// callback.
class z6ButtonPressPerformer : public DevicePluginPerformer<z6Pro>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override
    {
        QNLog("Performing z6 button press on device center runLoop\n");
        mPlugin.buttonPressed();
    }
};

// Arrival and departure take the same path, because both only ask deviceConfigurationDidChange to
// re-read the setup.
class z6ConnectToIOPerformer : public DevicePluginPerformer<z6Pro>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override
    {
        QNLog("Performing connect of z6 from IO\n");
        mPlugin.deviceConfigurationDidChange();
    }
};

class z6DisconnectFromIOPerformer : public DevicePluginPerformer<z6Pro>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override
    {
        QNLog("Performing disconnect of z6 from IO\n");
        mPlugin.deviceConfigurationDidChange();
    }
};

// The lamp-restore message goes out from the main loop, like every other post.
class z6LongCalibratePerformer : public DevicePluginPerformer<z6Pro>
{
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override
    {
        QNLog("Performing long calibration event from z6\n");
        mPlugin.sendLongCalibratonEvent();
    }
};

} // namespace

z6Pro::z6Pro(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : ScanningPlugin(devicePath, pluginPath, instanceID, kIdentity)
{
}

z6Pro::~z6Pro() = default;

std::unique_ptr<ChartScanController> z6Pro::makeScanController()
{
    return std::make_unique<ScanController>(*this);
}

// Only a standalone instrument names itself. HWRevision is compared without regard to case, so "e"
// also gives "z6Pro 2".
void z6Pro::displayName(std::string& name)
{
    if (mDeviceType != kDeviceTypeAlone)
        DevicePlugin::displayName(name);
    else
        name = strcasecmp(option("HWRevision").c_str(), "E") == 0 ? "z6Pro 2" : "z6Pro";
}

// The status must be set before updateSoftwareMeasAvail runs, because it reads calibrationStatus.
// Both calls are queued together on the main loop, whichever thread reported the result.
void z6Pro::logIfError(const char* function, int result)
{
    DevicePlugin::logIfError(function, result);
    if (result == kNotCalibrated)
        performOnMainLoop([this] {
            device().setCalibrationStatus(kQNDeviceNotCalibrated);
            updateSoftwareMeasAvail();
            announceStatus();
        });
}

const char* z6Pro::serialNumberKey() const
{
    return inTable() ? "Z6T_SerialNumber" : "SerialNumber";
}

const char* z6Pro::recognitionForMode(const std::string& mode) const
{
    return mode == "ScanningReflectance" ? "RecognitionBasic" : "RecognitionDisabled";
}

// Visor coordinates are turned off ("0") only for ScanningReflectance and SingleReflectanceDual;
// every other mode, an empty one included, sends "1".
void z6Pro::didSelectMode(const std::string& mode)
{
    const bool scanning = mode == "ScanningReflectance" || mode == "SingleReflectanceDual";
    mSdk->SetOption(mDevice, "Z6T_IsVisorCoordinate", scanning ? "0" : "1");
}

bool z6Pro::isPositionMode(const std::string& mode) const
{
    return mode == "SingleReflectance";
}

// "MeasurementModeUndefined", an empty name and any unlisted mode all fall through to
// MeasurementModeUnknown.
const char* z6Pro::measurementModeForMode(const std::string& mode) const
{
    if (mode == "SingleReflectance" || mode == "ScanningReflectance")
        return MeasurementModeReflective;
    if (mode == "SingleEmission")
        return MeasurementModeEmissive;
    if (mode == "SingleAmbientLight" || mode == "ScanningAmbientLight")
        return MeasurementModeAmbient;
    if (mode == "SingleReflectanceDual" || mode == "ScanningReflectanceDual")
        return MeasurementModeOBC;
    return MeasurementModeUnknown;
}

// The result stays "0" when no device is open or the SDK returns no text.
void z6Pro::getScanningDirection(std::string& direction) const
{
    direction = "0";
    const char* text = mDevice ? mSdk->GetOptionD(mDevice, "ScanDirectionKey") : nullptr;
    if (text)
        direction = text;
}

// ---- Events ----

void z6Pro::__FPtr_Z6_DeviceEventHandler(Z6_Device_*, unsigned event, void* context)
{
    // The context is cast to ScanningPlugin before downcasting, so it must have been registered as
    // a ScanningPlugin pointer; converting the void pointer straight to z6Pro* would skip that
    // step.
    static_cast<z6Pro*>(static_cast<ScanningPlugin*>(context))->deviceEvent(event);
}

// Lamp restore, arrival and departure only matter on the table; for a standalone instrument they
// are logged and dropped.
void z6Pro::deviceEvent(unsigned event)
{
    switch (event) {
    case eZ6ProButtonPressed:
        QNLog("Sending z6 button press to device center runLoop\n");
        PerformOnMainLoop<z6ButtonPressPerformer>(*this);
        break;
    case eZ6ProScanReadyToMove:
        QNLog("event: eZ6ProScanReadyToMove\n");
        break;
    case eZ6ProLampRestore:
        QNLog("event: eZ6ProLampRestore\n");
        if (inTable()) {
            QNLog("Sending long calibration event\n");
            PerformOnMainLoop<z6LongCalibratePerformer>(*this);
        }
        break;
    case eZ6ProArrival:
        QNLog("event: eZ6ProArrival\n");
        if (inTable()) {
            QNLog("Sending z6 connect to IO\n");
            PerformOnMainLoop<z6ConnectToIOPerformer>(*this);
        }
        break;
    case eZ6ProDeparture:
        QNLog("event: eZ6ProDeparture\n");
        if (inTable()) {
            QNLog("Sending z6 disconnect from IO\n");
            PerformOnMainLoop<z6DisconnectFromIOPerformer>(*this);
        }
        break;
    default:
        break;
    }
}

// No client sent this command. A "LampRestore" command is built here only so that a success
// response carrying the notice can be posted under this device's name and path.
void z6Pro::sendLongCalibratonEvent()
{
    std::string name;
    deviceName(name);
    Command command{std::string("LampRestore")};
    command.setDeviceName(name);
    command.setDevicePath(devicePath());
    MutableResponse response(command);
    response.setCode(kQNErrorNone);
    response.setMessage(
        "Restoring standard lamp conditions. This is infrequently necessary. Please leave the "
        "instrument on the Calibration Plate during the process.");
    response.send();
}

void z6Pro::deviceConfigurationDidChange()
{
    QNLog("IO - device configuration changed\n");
    // Without an open device there is nothing to refresh. When deferWhileScanning returns true,
    // with mConfigurationDeferred as its flag, the refresh is skipped for now.
    if (!mDevice || deferWhileScanning(mConfigurationDeferred))
        return;
    // Making the mode defined comes first, so refreshModes never starts from an unset mode.
    ensureDefinedMode();
    refreshModes();
}

// ---- Calibration and modes ----

int z6Pro::calibrationPass()
{
    // The result is passed to logIfError, so a result of 13 here also marks the device not
    // calibrated.
    const int result = withDevice([&] { return mSdk->Calibrate(mDevice); });
    logIfError("Z6_Calibrate", result);
    return result;
}

Error z6Pro::setMode(const std::string& mode)
{
    // A mode change is refused with 4 while a measurement runs.
    if (isMeasuring())
        return 4;
    if (!mDevice)
        return kQNErrorDeviceNotConnected;
    // The device record and the status change only after the SDK has accepted the mode.
    const Error result = changeMode(mode);
    if (result != kQNErrorNone)
        return result;
    device().setMode(mode);
    updateSoftwareMeasAvail();
    announceStatus();
    return kQNErrorNone;
}

bool z6Pro::canMeasureIfNotCalibrated()
{
    // These three modes may measure even without a calibration.
    return measuresUncalibratedIn({"SingleEmission", "SingleAmbientLight", "ScanningAmbientLight"});
}

void z6Pro::updateSoftwareMeasAvail()
{
    const std::string mode = recordMode();
    const bool calibrated = calibrationStatus() == kQNDeviceCalibrated;
    const bool scanning =
        mode == "ScanningReflectance" || mode == "ScanningReflectanceDual" || mode == "ScanningAmbientLight";
    // On the table, a calibrated device measures in the scanning modes and SingleReflectanceDual.
    // Standalone, it measures only in non-scanning modes. For example, calibrated
    // SingleReflectance gives true alone but false on the table, unless canMeasureIfNotCalibrated
    // allows it.
    const bool available = inTable()
                               ? (calibrated && scanning) || (calibrated && mode == "SingleReflectanceDual")
                               : calibrated && !scanning;
    device().setSoftwareMeasurementAvailable(available || canMeasureIfNotCalibrated());
}

// ---- Attributes ----

void z6Pro::addAttributes(MutableDevice& record)
{
    std::string direction;
    getScanningDirection(direction);
    record.setAttributeForKey(direction, "ScanDirectionKey");
    record.setAttributeForKey("0", "CalibrationMatrixToken");
    addCalibrationAttributes(record);
    setOptionAttribute("PatchesPerLine", "PatchesPerLine");
    setFlagAttribute("AdaptiveMeasurement", "AdaptiveMeasurement");
    for (const char* key : {"LastScanDirectionKey", "PrecisionCalibration", "SimulateLampRestore"})
        setOptionAttribute(key, key);
    addTableAttributes("Z6T");
    // The inverse of HasUVcutFilter: an option of "1" gives "0", and any other value, empty
    // included, gives "1".
    record.setAttributeForKey(option("HasUVcutFilter") == "1" ? "0" : "1", "IlluminationMode");
    addRecognitionAndSupplierAttributes();
    setFeaturesAttribute({"HasUVLed", "HasUVcutFilter", "HasWavelengthLed", "HasZebraRulerSensor",
                          "HasIndicatorLed", "HasAmbientLight", "HasLowResolution", "IsEmssionOnly"});
    setSplitAttribute("AvailableIlluminations", "AvailableIlluminationsKey");
    record.setArrayAttributeForKey({"IndicatorLedSucceeded", "IndicatorLedFailed", "IndicatorLedWrongRow",
                                    "IndicatorLedWait4LeftScan", "IndicatorLedWait4RightScan",
                                    "IndicatorLedWait4Scan", "IndicatorLedOff"},
                                   "AvailableIndicatorLedKeys");
    // The option text is converted with Integer32 so the attribute is stored as an integer, not a
    // string.
    record.setIntegerAttributeForKey(Integer32(option("RecognitionRecognizedPatches")),
                                     "RecognitionRecognizedPatches");
}
