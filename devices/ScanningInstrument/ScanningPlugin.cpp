// The shared device class: the scan's start and end and the work put off meanwhile, the
// SDK's options and the attribute rows made of them, modes and the button.

#include "ScanningPlugin.h"

#include "ChartScanController.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/TextList.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace QuenraDevice;

// The SDK and mode-table pointers are copied out of `identity`, and the whole identity is kept,
// because its className later prefixes the table's serial number attribute.
ScanningPlugin::ScanningPlugin(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID,
                               const Identity& identity)
    : DevicePlugin(devicePath, pluginPath, instanceID), mModes(identity.modes), mSdk(identity.sdk),
      mIdentity(identity)
{
    // The identity's error table is handed to the base class before any command is registered.
    setErrorTable(identity.errors);
    // A button press never starts a calibration unless a client turns the flag on.
    setAutoCalibrateOnButtonPress(false);
    // Every handler is registered here. The table's commands are only listed later, by
    // listTableCommands, once the instrument is known to be in its table.
    registerCommands();
}

ScanningPlugin::~ScanningPlugin()
{
    // The scan controller is destroyed first, while `mDevice` is still set. Then the SDK's event
    // handler is cleared, but only when a handle is open.
    mScanController.reset();
    // No event may reach an object that is gone.
    if (mDevice)
        withDevice([&] { return mSdk->RegisterEventHandler(nullptr); });
}

void ScanningPlugin::scanEnded()
{
    // The flag must be cleared first: runDeferredWork returns at once while isMeasuring still
    // holds.
    setIsMeasuring(false);
    runDeferredWork();
}

const char* const ScanningPlugin::kScanRunningText =
    "A table measurement is running; wait for its answer or send CancelMeasure";

bool ScanningPlugin::maySdkBeCalledHere() const
{
    // While measuring with no controller, this is false on every thread. With a controller, only
    // its worker thread may call the SDK.
    return !isMeasuring() || (mScanController && mScanController->onWorkerThread());
}

bool ScanningPlugin::deferWhileScanning(bool& flag)
{
    // Answers false when the caller should do the work now. Otherwise it sets `flag` so that
    // runDeferredWork does the work when the scan ends.
    if (maySdkBeCalledHere())
        return false;
    flag = true;
    return true;
}

void ScanningPlugin::runDeferredWork()
{
    // While a scan still runs, every flag stays set for the next scanEnded.
    if (isMeasuring())
        return;
    if (mResetDeferred) {
        mResetDeferred = false;
        // A reset changes what the attributes show, so an attribute refresh is queued too, even
        // when no handle is open and the SDK call is skipped.
        mAttributesDeferred = true;
        if (mDevice) {
            DeviceMutexGuard guard(*this);
            mSdk->SetOption(mDevice, "Reset", calibrationResetValue());
        }
    }
    // The order is reset, then head change, then configuration, then attributes; each flag is
    // cleared before its work runs.
    if (mHeadChangeDeferred) {
        mHeadChangeDeferred = false;
        headChanged();
    }
    if (mConfigurationDeferred) {
        mConfigurationDeferred = false;
        // When a configuration change runs, the attribute flag is cleared, so the attribute
        // refresh below is skipped.
        mAttributesDeferred = false;
        deviceConfigurationDidChange();
    }
    if (mAttributesDeferred) {
        mAttributesDeferred = false;
        updateAttributes();
        announceStatus();
    }
}

void ScanningPlugin::startScan(const Command& command)
{
    // The controller is made by the first scan and reused by every later one.
    if (!mScanController)
        mScanController = makeScanController();
    // Clears a cancel left over from an earlier scan, so that it cannot stop this one.
    setIsCancelled(false);
    // Set before the worker starts: a second Measure meanwhile is refused, never a second scan.
    setIsMeasuring(true);
    // On success the controller answers the command. On failure the measuring flag is dropped and
    // the refusal is answered here.
    if (!mScanController->ScanWithCommand(command)) {
        setIsMeasuring(false);
        MutableResponse response(command);
        response.setCode(kQNErrorDevice);
        response.setMessage("The scan could not be started");
        response.send();
    }
}

// ---- Texts of the SDK ----

std::string ScanningPlugin::option(const char* key) const
{
    // No handle gives "". A null text from the SDK also becomes "", so an absent option and an
    // empty one look the same.
    if (!mDevice)
        return {};
    const char* text = mSdk->GetOptionD(mDevice, key);
    return text ? text : "";
}

int ScanningPlugin::bufferOption(const char* key, std::string& text) const
{
    text.clear();
    int size = 0;
    // The first call passes no buffer and only asks for the size. A nonzero result is returned
    // unchanged, with `text` left empty.
    int result = mSdk->GetOption(mDevice, key, nullptr, &size);
    if (result != 0)
        return result;
    // A size of zero or less is a success with empty text.
    if (size <= 0)
        return 0;
    // One byte more than the SDK asked for: the text fits and ends in a terminator even
    // when the size it reported left none out for it.
    std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
    // For example, a reported size of 10 gives an 11-byte zeroed buffer, and the SDK is told that
    // 11 bytes are available.
    int capacity = size + 1;
    result = mSdk->GetOption(mDevice, key, buffer.data(), &capacity);
    // The text is copied only on success, up to the first terminator.
    if (result == 0)
        text.assign(buffer.data());
    return result;
}

int ScanningPlugin::fixedBufferOption(const char* key, int capacity, std::string& text) const
{
    text.clear();
    // For example, with `capacity` 64 the buffer has 65 bytes but the SDK is told 64, so byte 64
    // stays zero even when the SDK fills every byte it was given.
    std::vector<char> buffer(static_cast<std::size_t>(capacity) + 1, '\0');
    int size = capacity;
    const int result = mSdk->GetOption(mDevice, key, buffer.data(), &size);
    if (result == 0)
        text.assign(buffer.data());
    return result;
}

int ScanningPlugin::setOption(const std::string& key, const std::string& value)
{
    return withDevice([&] { return mSdk->SetOption(mDevice, key.c_str(), value.c_str()); });
}

std::string ScanningPlugin::sdkBoolValueToQNDValue(const char* key) const
{
    // Only the exact text "1" is true. "true", "01" and "" are all false.
    return option(key) == "1" ? DevicePluginAttributeTrue : DevicePluginAttributeFalse;
}

void ScanningPlugin::setOptionAttribute(const char* attribute, const char* key)
{
    device().setAttributeForKey(option(key), attribute);
}

void ScanningPlugin::setFlagAttribute(const char* attribute, const char* key)
{
    device().setAttributeForKey(sdkBoolValueToQNDValue(key), attribute);
}

void ScanningPlugin::setSplitAttribute(const char* attribute, const char* key)
{
    device().setArrayAttributeForKey(SplitList(option(key), ';'), attribute);
}

void ScanningPlugin::setFeaturesAttribute(std::initializer_list<const char*> keys)
{
    // Each key serves both as the dictionary's name and as the option it reads. Each object
    // created here is released here, once it has been set.
    QNDictionaryRef features = QNDictionaryCreate();
    for (const char* key : keys) {
        QNStringRef name = QNStringCreateWithCString(key);
        QNBooleanRef value = QNBooleanCreate(option(key) == "1");
        QNDictionarySetObjectForKey(features, value, name);
        QNRelease(value);
        QNRelease(name);
    }
    device().setObjectAttributeForKey(features, "Features");
    QNRelease(features);
}

void ScanningPlugin::updateAttributes()
{
    // Without a handle nothing happens. During a scan, off the worker thread, the refresh is
    // queued in mAttributesDeferred.
    if (!mDevice || deferWhileScanning(mAttributesDeferred))
        return;
    DeviceMutexGuard guard(*this);
    MutableDevice& record = device();
    // The record is cleared first, so a row that addAttributes no longer writes disappears instead
    // of keeping a stale value.
    record.clearAttributes();
    addAttributes(record);
}

void ScanningPlugin::addCalibrationAttributes(MutableDevice& record)
{
    // The same SDK option fills two attribute names.
    setFlagAttribute("LowResolutionScan", "LowResolution");
    setFlagAttribute("LowResolution", "LowResolution");
    // The black calibration comes from the member set by publishBlackCalibrated, not from the SDK.
    record.setAttributeForKey(mIsBlackCalibrated ? DevicePluginAttributeTrue : DevicePluginAttributeFalse,
                              "IsBlackCalibrated");
}

void ScanningPlugin::addTableAttributes(const char* foilPrefix)
{
    if (!inTable())
        return;
    // For example, a prefix "X" gives the flag rows "XEnableElectrostaticFoil" and
    // "XEnableElectrostaticFoilButton".
    const std::string foil = std::string(foilPrefix) + "EnableElectrostaticFoil";
    const std::string foilButton = foil + "Button";
    // Option keys for the table come from the SDK's tableOption. The firmware key names its own
    // attribute and is also shown as "Firmware".
    const std::string firmware = mSdk->tableOption("FirmwareVersion");
    const std::string appearance = mSdk->tableOption("HWAppearance");
    setOptionAttribute((std::string(mIdentity.className) + "SerialNumber").c_str(), "SerialNumber");
    setFlagAttribute(foil.c_str(), mSdk->tableOption("EnableElectrostaticFoil").c_str());
    setFlagAttribute(foilButton.c_str(), mSdk->tableOption("EnableElectrostaticFoilButton").c_str());
    setOptionAttribute(firmware.c_str(), firmware.c_str());
    setOptionAttribute("Firmware", firmware.c_str());
    setOptionAttribute(appearance.c_str(), appearance.c_str());
}

void ScanningPlugin::addRecognitionAndSupplierAttributes()
{
    setSplitAttribute("AvailableRecognitions", "AvailableRecognitionsKey");
    // For these four keys, the attribute name and the option key are the same.
    for (const char* key : {"RecognitionKey", "MaxRulerLength", "HWRevision", "IndicatorLedKey"})
        setOptionAttribute(key, key);
    setFlagAttribute("OnMeasurementSuccessNoLedIndication", "OnMeasurementSuccessNoLedIndication");
    setOptionAttribute("SupplierName", "SupplierName");
    // The supplier name is written under two attribute names.
    setOptionAttribute("Supplier", "SupplierName");
}

int ScanningPlugin::position(ScanningPoint& point)
{
    return withDevice([&] { return mSdk->GetPosition(mDevice, &point); });
}

const char* ScanningPlugin::sdkGetLastError()
{
    // Thread-local, so the pointer returned here stays valid until the same thread calls again,
    // and the worker and the main loop never overwrite each other's text.
    thread_local std::string text;
    if (!mDevice) {
        text = "The instrument is not open";
        return text.c_str();
    }
    if (!maySdkBeCalledHere()) {
        // A scan holds the instrument, so whatever the main loop answers meanwhile is a
        // refusal for that reason; the SDK is not asked while the worker may be calling it.
        text = kScanRunningText;
        return text.c_str();
    }
    // Read under the SDK lock; a null text becomes "".
    text = withDevice([&] {
        const char* last = mSdk->GetGlobalOptionD("LastErrorText");
        return std::string(last ? last : "");
    });
    return text.c_str();
}

long long ScanningPlugin::Integer32(const std::string& text)
{
    std::int32_t value = 0;
    // Text that does not parse gives 0, so a garbled option cannot be told apart from "0".
    return ParseWholeInt32(text, value) ? value : 0;
}

std::vector<std::string> ScanningPlugin::Tokenizer(const std::string& text)
{
    std::vector<std::string> pieces = SplitList(text, ';');
    // For example, "a;;b" gives {"a", "b"}: every empty piece is removed.
    pieces.erase(std::remove(pieces.begin(), pieces.end(), std::string()), pieces.end());
    return pieces;
}

// ---- Modes ----

std::string ScanningPlugin::newModeFromOldMode(const std::string& mode) const
{
    // Without an entry in the mode table, this answers the empty string rather than the input.
    const std::string* sdkMode = mModes->sdkModeFor(mode);
    return sdkMode ? *sdkMode : std::string();
}

std::string ScanningPlugin::oldModeFromNewMode(const std::string& mode) const
{
    const std::string* name = mModes->nameFor(mode);
    return name ? *name : std::string();
}

void ScanningPlugin::supportedModeList(std::vector<std::string>& modes)
{
    // The lock is held across the option read and the whole filtering pass.
    DeviceMutexGuard guard(*this);
    modes.clear();
    for (const std::string& sdkMode : SplitList(option("AvailableMeasurementModes"), ';'))
        // A mode the table does not know has no name a client could ask for.
        if (const std::string* name = mModes->nameFor(sdkMode))
            modes.push_back(*name);
}

std::string ScanningPlugin::currentSdkModeName() const
{
    // Empty when the SDK's current mode has no name in the table.
    return oldModeFromNewMode(option("MeasurementMode"));
}

std::string ScanningPlugin::recordMode()
{
    return device().currentMode();
}

int ScanningPlugin::calibrationStatus()
{
    return device().calibrationStatus();
}

void ScanningPlugin::publishBlackCalibrated(bool calibrated)
{
    mIsBlackCalibrated = calibrated;
    device().setAttributeForKey(calibrated ? DevicePluginAttributeTrue : DevicePluginAttributeFalse,
                                "IsBlackCalibrated");
}

const char* ScanningPlugin::recognitionForMode(const std::string& mode) const
{
    // Only the two scanning reflectance modes turn recognition on; every other mode disables it.
    return mode == "ScanningReflectance" || mode == "ScanningM3Reflectance" ? "RecognitionBasic"
                                                                            : "RecognitionDisabled";
}

bool ScanningPlugin::isPositionMode(const std::string& mode) const
{
    return mode == "SingleReflectance" || mode == "SingleM3Reflectance";
}

void ScanningPlugin::ensureDefinedMode()
{
    DeviceMutexGuard guard(*this);
    const std::string mode = option("MeasurementMode");
    // An empty mode counts as undefined. Both cases are set to ReflectanceSpot under the lock.
    if (mode.empty() || mode == "MeasurementModeUndefined")
        mSdk->SetOption(mDevice, "MeasurementMode", "ReflectanceSpot");
}

void ScanningPlugin::refreshModes()
{
    std::vector<std::string> modes;
    // First the mode list, then the current mode, then software measurement, then the attributes.
    // During a scan, the attribute step may only be queued.
    supportedModeList(modes);
    device().setModes(modes);
    setMode(currentSdkModeName());
    updateSoftwareMeasAvail();
    updateAttributes();
}

void ScanningPlugin::goHome()
{
    DeviceMutexGuard guard(*this);
    // The hold option's name comes from the table. It is cleared both before and after the move
    // home.
    const std::string hold = mSdk->tableOption("HoldPosition");
    mSdk->SetOption(mDevice, hold.c_str(), "0");
    mSdk->MoveToHomePosition(mDevice);
    mSdk->SetOption(mDevice, hold.c_str(), "0");
}

// ---- Events on the main loop ----

void ScanningPlugin::buttonPressed()
{
    const int status = calibrationStatus();
    // Calibrated, or allowed to measure uncalibrated: a press measures. Not calibrated: it
    // calibrates when auto-calibration is on and measures otherwise. Any other status starts
    // nothing.
    if (canMeasureIfNotCalibrated() || status == kQNDeviceCalibrated)
        hardwareInitiatedMeasurementCommand();
    else if (status == kQNDeviceNotCalibrated && autoCalibratesOnButtonPress())
        hardwareInitiatedCalibrateCommand();
    else if (status == kQNDeviceNotCalibrated)
        hardwareInitiatedMeasurementCommand();
}
