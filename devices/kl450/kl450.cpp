// The kl450 device class: construction, connecting and letting go of the device, the
// record it publishes, SDK results and texts, and the class's conversions.

#include "kl450.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "qnd/common/ThreadLock.h"
#include "qnd/usb/DeviceIds.h"
#include "qnd/usb/Usb.h"

#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

using namespace QuenraDevice;

namespace {

const char* const kModeName = "SingleReflectance";

// "%f" in the "C" locale whatever the process's locale: clients read these texts.
std::string FixedSix(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string();
}

std::string Int64Text(std::int64_t value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%" PRId64, value);
    return text;
}

} // namespace

kl450::kl450(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : DevicePlugin(devicePath, pluginPath, instanceID)
{
    ThreadLock::InitializeMechanism(mHandleLock);
    setAutoCalibrateOnButtonPress(true);
    registerCustomCommands();
}

kl450::~kl450()
{
    // The SDK must not call a handler whose instance is gone (an instance released
    // without a disconnect, as a process that stops without its device leaving).
    if (mMessageHandlerAdded)
        TW_RemoveDeviceMessageHandler(__deviceMessageFunction);
    stopMeasureTimer();
    mPendingMeasureCommand.reset();
    mSyncImageData.reset();
    pthread_mutex_destroy(&mHandleLock);
}

// ---- SDK results ----

Error kl450::sdkError2Error(int sdkResult)
{
    char text[TW_DefaultAnswerSize] = {};
    withDevice([&] { return TW_GetOptionEx("LastErrorText", text, sizeof(text)); });
    if (sdkResult != 0) {
        QNLogInfo("error: %s\n", text);
        // Kept for the response this code goes into: the SDK calls made before the
        // response is posted (a status read after a failed calibration) clear the SDK's
        // own copy.
        mFailureCode = sdkResult;
        mFailureText = text;
    }
    return sdkResult;
}

const char* kl450::sdkGetLastError()
{
    if (!mOwnMessage.empty())
        return mOwnMessage.c_str();
    // Zeroed for every read: a failed read must not repeat an older error's text.
    std::memset(mLastError, 0, sizeof(mLastError));
    std::string message;
    if (mFailureCode != 0) {
        message = resultMessage(mFailureCode, mFailureText);
        mFailureCode = 0;
        mFailureText.clear();
    } else {
        withDevice([&] { return TW_GetOptionEx("LastErrorText", mLastError, sizeof(mLastError)); });
        message = mLastError;
    }
    std::strncpy(mLastError, message.c_str(), sizeof(mLastError) - 1);
    return mLastError;
}

// ---- Connecting ----

std::string kl450::infoText(const char* key, bool log)
{
    unsigned char text[TW_DefaultAnswerSize] = {};
    const TW_ResultType result =
        withDevice([&] { return TW_GetInfoEx(mDeviceHandle, key, text, sizeof(text)); });
    if (log)
        logIfError("TW_GetInfo", result);
    text[sizeof(text) - 1] = 0;
    return reinterpret_cast<const char*>(text);
}

DevicePluginConnectResult kl450::connect()
{
    QNLogRuntime("%s\n", "virtual QuenraDevice::DevicePluginConnectResult kl450::connect()");
    QNLogInfo("TarnwickDeviceService::connect\n");
    DeviceMutexGuard guard(*this);

    const int count = TW_GetDeviceCount();
    if (count <= 0) {
        setConnectFailure("the SDK finds no KL450 attached");
        return kDevicePluginConnectFailed;
    }
    mDeviceHandle = openOwnDevice(count);
    if (mDeviceHandle == 0)
        return kDevicePluginConnectFailed;

    TW_DeviceMode mode = eDeviceModeUndefined;
    logIfError("TW_GetDeviceMode", TW_GetDeviceMode(mDeviceHandle, &mode));
    mIsInSync = mode == eDeviceModeSync;

    logIfError("TW_EnableDeviceInterrupt", TW_EnableDeviceInterrupt(mDeviceHandle, true));
    mMessageHandlerAdded = TW_AddDeviceMessageHandler(__deviceMessageFunction, this) == 0;

    device().setSerialNumber(infoText("SerialNumber", true));

    bool calibrated = false;
    TW_GetCalibrationStatus(mDeviceHandle, &calibrated);
    device().setCalibrationStatus(calibrated ? 1 : 0);
    device().setSoftwareMeasurementAvailable(false);

    device().setModes({kModeName});
    device().setMode(kModeName);

    // The keys are read in every mode; the boot loader's answers are not shown.
    std::string firmware = infoText("FirmwareVersion", true);
    std::string bootloader = infoText("BootloaderVersion", true);
    std::string chip = infoText("ChipId", true);
    if (mode == eDeviceModeBootLoader)
        firmware = bootloader = chip = "";
    device().setAttributeForKey(firmware, "FirmwareVersion");
    device().setAttributeForKey(bootloader, "BootloaderVersion");
    device().setAttributeForKey(firmware, "Firmware");
    device().setAttributeForKey(bootloader, "Bootloader");
    device().setAttributeForKey(chip, "ChipId");
    device().setAttributeForKey("KL450", "ModelName");
    device().setAttributeForKey(mIsInSync ? "true" : "false", "IsInSync");

    updateDiskSpace();
    updateDeltaEInDevice();

    device().setSoftwareMeasurementAvailable(calibrated && !mIsInSync);
    setShouldHoldDeviceHandle(false);
    return kDevicePluginConnected;
}

TW_deviceHandleType kl450::openOwnDevice(int count)
{
    // The SDK opens a device by its place among the attached KL450s and talks to it at
    // once; each of the others may be another plug-in process's instrument. So the place
    // is found on the bus, where looking opens nothing, and only that device is opened.
    const std::string path = devicePath();
    const std::vector<qnd::usb::DeviceInfo> attached =
        qnd::usb::Bus::Get().enumerateMatching(qnd::usb::ids::kKL450VendorId, qnd::usb::ids::kKL450ProductId);
    int index = -1;
    for (std::size_t i = 0; i < attached.size() && index < 0; ++i)
        if (MatchesHardwarePath(attached[i].hardwarePath))
            index = static_cast<int>(i);
    if (index < 0 || index >= count) {
        setConnectFailure("no KL450 is attached at that path");
        return 0;
    }
    if (index > kHighestOpenIndex) {
        setConnectFailure("the SDK opens only the first " + std::to_string(kHighestOpenIndex + 1) +
                          " KL450s attached, and this one is number " + std::to_string(index + 1));
        return 0;
    }
    int handle = 0;
    const TW_ResultType opened = TW_OpenDevice(static_cast<unsigned>(index), &handle);
    logIfError("TW_OpenDevice", opened);
    if (opened != 0) {
        setConnectFailure("the SDK could not open it (result " + std::to_string(opened) + ": " +
                          sdkGetLastError() + ")");
        return 0;
    }
    // The bus may have changed between the look and the open: the SDK's identifier says
    // which device it holds.
    unsigned char identifier[TW_DefaultAnswerSize] = {};
    const TW_ResultType read = TW_GetInfoEx(static_cast<TW_deviceHandleType>(handle),
                                            "VantorDeviceIdentifier", identifier, sizeof(identifier));
    const std::string sdkPath = reinterpret_cast<const char*>(identifier);
    if (read == 0 && !sdkPath.empty()) {
        QNLogInfo("SDK Path: %s\n", sdkPath.c_str());
        QNLogInfo("Vantor Path: %s\n", path.c_str());
        if (MatchesHardwarePath(sdkPath))
            return static_cast<TW_deviceHandleType>(handle);
    }
    setConnectFailure("the SDK opened the KL450 at " +
                      (sdkPath.empty() ? std::string("an unknown path") : sdkPath) + " in its place");
    // Let go of the device the SDK holds, without a word to it: it is not this plug-in's.
    TW_SetOption("Reset", index == 0 ? "Tarnwick" : "Tarnwick1");
    logIfError("TW_CloseDevice", TW_CloseDevice(static_cast<TW_deviceHandleType>(handle)));
    return 0;
}

bool kl450::disconnect()
{
    QNLogRuntime("%s\n", "virtual bool kl450::disconnect()");
    QNLogInfo("TarnwickDeviceService::disconnect\n");
    DeviceMutexGuard guard(*this);

    // Whoever waits for it hears that the device went.
    answerPendingMeasure(2, "The device was disconnected before the measurement completed");

    TW_DeviceMode mode = eDeviceModeUndefined;
    const TW_ResultType result = TW_GetDeviceMode(mDeviceHandle, &mode);
    QNLogDebug("TW_GetDeviceMode mode: %d, err: %d\n", static_cast<int>(mode), result);
    if (result == 0 && getShouldHoldDeviceHandle())
        return false;

    QNLogInfo("kl450 Device is now quitting\n");
    const TW_deviceHandleType handle = mDeviceHandle;
    // Event pipe off and our handler removed before the SDK state goes: after "Reset"
    // "All" a pipe call would open the device being let go again.
    TW_EnableDeviceInterrupt(handle, false);
    TW_RemoveDeviceMessageHandler(__deviceMessageFunction);
    mMessageHandlerAdded = false;

    device().setSerialNumber("");
    device().setCalibrationStatus(0);
    device().setSoftwareMeasurementAvailable(false);
    device().clearAttributes();
    device().setModes({});
    device().setMode("");

    if (handle != 0)
        TW_CloseDevice(handle);
    mDeviceHandle = 0;
    TW_SetOption("Reset", "All");
    return true;
}

Error kl450::setMode(const std::string& mode)
{
    // The device has the one mode it was published with.
    const std::string only = std::string("; Mode is ") + kModeName + " alone";
    if (mode.empty())
        return refuse(4, "SetMode needs the argument Mode (the name as written)" + only);
    return refuse(4, "The KL450 has one measurement mode; it cannot be set to \"" + mode + "\"" + only);
}

bool kl450::wantsAdvancedMeasurements()
{
    return true;
}

bool kl450::getPluginHandlesDisconnection()
{
    // The hold covers a unit that leaves the bus to come back (a reboot, the boot loader),
    // not one that is gone: whatever reaches the plug-in then is answered as departed.
    return DevicePlugin::getPluginHandlesDisconnection() && getShouldHoldDeviceHandle() && isOnTheBus();
}

void kl450::setShouldHoldDeviceHandle(bool hold)
{
    pthread_mutex_lock(&mHandleLock);
    QNLogInfo("kl450::setShouldHoldDeviceHandle: { flag = %d }\n", hold ? 1 : 0);
    mShouldHoldDeviceHandle = hold;
    pthread_mutex_unlock(&mHandleLock);
}

bool kl450::getShouldHoldDeviceHandle()
{
    pthread_mutex_lock(&mHandleLock);
    const bool hold = mShouldHoldDeviceHandle;
    pthread_mutex_unlock(&mHandleLock);
    return hold;
}

// ---- Record refreshes ----

void kl450::updateDiskSpace()
{
    sDiskSpaceData space{};
    const TW_ResultType result = withDevice([&] { return TW_GetDiskSpace(mDeviceHandle, &space); });
    logIfError("TW_GetDiskSpace", result);
    // In full: devices with more than 2 GiB must not show negative figures.
    device().setAttributeForKey(result == 0 ? Int64Text(space.totalDiskSpace) : "0", "TotalDiskSpace");
    device().setAttributeForKey(result == 0 ? Int64Text(space.freeDiskSpace) : "0", "FreeDiskSpace");
    device().setAttributeForKey(result == 0 ? Int64Text(space.usedDiskSpace) : "0", "UsedDiskSpace");
}

void kl450::updateDeltaEInDevice()
{
    sDeltaEData values{};
    const TW_ResultType result = withDevice([&] { return TW_GetDeltaE(mDeviceHandle, &values); });
    const std::pair<float, const char*> fields[] = {
        {values.matchPerformanceTolerance, "MatchPerformanceTolerance"},
        {values.priorityFandeckOffset, "PriorityFandeckOffset"},
        {values.deWeightFactorL, "DEWeightFactorL"},
        {values.deWeightFactorC, "DEWeightFactorC"},
        {values.deWeightFactorH, "DEWeightFactorH"}};
    for (const auto& [value, key] : fields)
        device().setAttributeForKey(result == 0 ? FixedSix(static_cast<double>(value)) : std::string(), key);
}

// ---- Conversions ----

std::string kl450::deviceModeToString(TW_DeviceMode mode)
{
    switch (mode) {
    case eDeviceModeUndefined:
        return "Undefined";
    case eDeviceModeGeneral:
        return "General";
    case eDeviceModeBattery:
        return "Battery";
    case eDeviceModeSync:
        return "Sync";
    case eDeviceModeRemote:
        return "Remote";
    default:
        return "";
    }
}

TW_DeviceMode kl450::stringToDeviceMode(const std::string& text)
{
    for (const TW_DeviceMode mode :
         {eDeviceModeUndefined, eDeviceModeGeneral, eDeviceModeBattery, eDeviceModeSync, eDeviceModeRemote})
        if (text == deviceModeToString(mode))
            return mode;
    return eDeviceModeUndefined;
}

std::string kl450::apertureTypeToString(TW_ApertureType aperture)
{
    switch (static_cast<int>(aperture)) {
    case 0:
        return "Small";
    case 1:
        return "Medium";
    case 2:
        return "Auto";
    default:
        return "Unknown";
    }
}

TW_ApertureType kl450::stringToApertureType(const std::string& text)
{
    if (text == "Small")
        return static_cast<TW_ApertureType>(0);
    if (text == "Medium")
        return static_cast<TW_ApertureType>(1);
    return static_cast<TW_ApertureType>(2);
}

// ---- Pending measurement time-out ----

void kl450::startMeasureTimer()
{
    stopMeasureTimer();
    const double seconds = Settings::Get().value(QuenraDevice::kKl450MeasureTimeout);
    // On the main loop, like its invalidation (the destructor's at the latest).
    mMeasureTimer = RunLoop::Main().addTimer(seconds, 0, [this] { measureTimedOut(); });
}

void kl450::stopMeasureTimer()
{
    if (mMeasureTimer) {
        mMeasureTimer->invalidate();
        mMeasureTimer.reset();
    }
}

void kl450::measureTimedOut()
{
    mMeasureTimer.reset();
    if (!mPendingMeasureCommand)
        return;
    QNLogInfo("TarnwickDeviceService::measureTimedOut\n");
    answerPendingMeasure(16, "The device did not complete the measurement in time");
}

void kl450::answerPendingMeasure(Error code, const std::string& message)
{
    stopMeasureTimer();
    if (!mPendingMeasureCommand)
        return;
    const std::unique_ptr<Command> pending = std::move(mPendingMeasureCommand);
    MutableResponse response(*pending);
    response.setCode(code);
    response.setMessage(message);
    response.send();
}
