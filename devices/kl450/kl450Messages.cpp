// Device messages: filtered on the SDK's message thread, handled on the main loop.

#include "kl450.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"

using namespace QuenraDevice;

namespace {

// One device message for the main loop; keeps the instance alive until it has run.
class kl450MessageCallbackPerformer : public DevicePluginPerformer<kl450>
{
public:
    // Stores the message by value, so the queued job holds its own copy after the SDK callback
    // returns.
    kl450MessageCallbackPerformer(kl450& plugin, TW_DeviceMessage message)
        : DevicePluginPerformer(plugin), mMessage(message)
    {
    }
    void perform() override { mPlugin.messageCallback(mMessage); }

private:
    TW_DeviceMessage mMessage;
};

// The calibration refresh for a message the filter swallowed, on the main loop: every
// TW_ call of the plug-in is made there.
class kl450CalibrationRefreshPerformer : public DevicePluginPerformer<kl450>
{
public:
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override { mPlugin.updateCalibrationInternallyAndPost(); }
};

// Only finished and failed end a calibration; an expiry does not, so it leaves the ignore flag
// armed.
bool IsCalibrationEnd(int message)
{
    return message == eCalibrationFinished || message == eCalibrationFailed;
}

} // namespace

// Names a message number for the log lines; the numbers without a case (2, 5, 8 and any other) all
// give "<NULL EVENT MESSAGE>".
const char* kl450::_stringMessage(TW_DeviceMessage message)
{
    switch (static_cast<int>(message)) {
    case 0:
        return "eDeviceButtonPressed";
    case 1:
        return "eDeviceButtonReleased";
    case 3:
        return "eDeviceDisconnected";
    case 4:
        return "eDeviceAttached";
    case 6:
        return "eMeasurementStarted";
    case 7:
        return "eMeasurementDataAvailable";
    case 9:
        return "ePreviewOn";
    case 10:
        return "ePreviewOff";
    case 11:
        return "eEnterBootLoader";
    case 12:
        return "eLeaveBootLoader";
    case 13:
        return "eApertureChanged";
    case 14:
        return "eDeviceModeChanged";
    case 15:
        return "eCalibrationStarted";
    case 16:
        return "eCalibrationFinished";
    case 17:
        return "eCalibrationExpired";
    case 18:
        return "eCalibrationFailed";
    case 19:
        return "eDeviceNotCalibrated";
    case 20:
        return "eAmbientLightDetected";
    case 21:
        return "eWhiteTileNotOpen";
    case 22:
        return "eMeasurementComplete";
    case 99:
        return "eUnknownDeviceEvent";
    default:
        return "<NULL EVENT MESSAGE>";
    }
}

// The SDK's C callback: `user` is the plug-in instance handed to the SDK, and a null one drops the
// message.
void kl450::__deviceMessageFunction(TW_DeviceMessage message, const char* serialNumber, unsigned int handle,
                                    void* user)
{
    (void)serialNumber;
    if (!user)
        return;
    static_cast<kl450*>(user)->deviceMessageFunction(message, handle);
}

void kl450::deviceMessageFunction(TW_DeviceMessage message, unsigned int handle)
{
    // The SDK delivers a device's messages with the handle 1 whichever slot the device has
    // (the attach notice with 0); the one device this process opens is its own, so 1
    // stands for this plug-in's handle, the device at the second place (handle 2) included.
    const bool ownDevice = handle == mDeviceHandle || (handle == 1 && mDeviceHandle != 0);
    // A message for another handle is dropped before it is logged.
    if (!ownDevice)
        return;
    const int number = static_cast<int>(message);
    QNLogInfo("TarnwickDeviceService::deviceMessageFunction %d ( %s )\n", number, _stringMessage(message));

    // While calibrate() has armed the flag, the end or expiry of its own calibration never reaches
    // messageCallback, so no client sees it as a calibration the device started.
    if (mIgnoreCalibrationMessages && (IsCalibrationEnd(number) || number == eCalibrationExpired)) {
        QNLogInfo("__DeviceMessageFunction - ignoring service calibration: %s\n", _stringMessage(message));
        if (IsCalibrationEnd(number)) {
            mIgnoreCalibrationMessages = false;
            QNLogInfo("Done ignoring calibration callbacks\n");
        }
        // The refresh does nothing while the status still reads calibrating, as it does until
        // calibrate() publishes the device's result.
        PerformOnMainLoop<kl450CalibrationRefreshPerformer>(*this);
        return;
    }
    // Detach and attach only set the hold flag, here on the SDK thread, and are never queued.
    if (number == eDeviceDisconnected) {
        setShouldHoldDeviceHandle(true);
        return;
    }
    if (number == eDeviceAttached) {
        setShouldHoldDeviceHandle(false);
        return;
    }
    // Every other message is queued by value, eCalibrationStarted included;
    // passesCalibrationTest() filters that one on the main loop.
    PerformOnMainLoop<kl450MessageCallbackPerformer>(*this, message);
}

// Refuses while either flag is set, and each refusal clears the one-shot flag. Example:
// calibrate() arms both flags, and its started message is refused and clears the one-shot flag.
// The filter swallows the finished message and clears the other flag, so the next calibration the
// device starts passes.
bool kl450::passesCalibrationTest()
{
    if (mIgnoreCalibrationMessages || mIgnoreNextCalibrationMessage) {
        mIgnoreNextCalibrationMessage = false;
        return false;
    }
    return true;
}

// Builds a response to a command that no client sent, named `name` and addressed to this device's
// name and path.
void kl450::postDeviceStartedResponse(const char* name, Error code, const char* message)
{
    std::string deviceNameText;
    deviceName(deviceNameText);
    // Never sent: its response is addressed to this process, so every client sees it.
    Command command{std::string(name)};
    command.setDeviceName(deviceNameText);
    command.setDevicePath(devicePath());
    MutableResponse response(command);
    response.setCode(code);
    response.setMessage(message);
    response.send();
}

void kl450::messageCallback(TW_DeviceMessage message)
{
    QNLogInfo("TarnwickDeviceService::messageCallback( %s )\n", _stringMessage(message));
    switch (static_cast<int>(message)) {
    case eMeasurementStarted:
        measuringChanged(true);
        break;
    case ePreviewOn:
        previewModeChanged(true);
        break;
    case ePreviewOff:
        previewModeChanged(false);
        break;
    case eCalibrationStarted:
        if (!passesCalibrationTest())
            break;
        device().setCalibrationStatus(kQNDeviceCalibrating);
        device().setSoftwareMeasurementAvailable(false);
        postDeviceStartedResponse(DevicePluginCommandBeginCalibrate, kQNErrorNone);
        announceStatus();
        break;
    case eCalibrationFinished:
        if (!passesCalibrationTest())
            break;
        // Set to 0 before the refresh, which would otherwise return at once while the status reads
        // calibrating.
        device().setCalibrationStatus(0);
        postDeviceStartedResponse(DevicePluginCommandCalibrate, kQNErrorNone);
        updateCalibrationInternallyAndPost();
        break;
    case eCalibrationExpired:
        updateCalibrationInternallyAndPost();
        break;
    case eCalibrationFailed:
        if (!passesCalibrationTest())
            break;
        device().setCalibrationStatus(0);
        device().setSoftwareMeasurementAvailable(false);
        // A failed calibration is answered with result 5, whose sentence is a refusal in the
        // current mode.
        postDeviceStartedResponse(DevicePluginCommandCalibrate, 5, "the instrument's calibration failed");
        announceStatus();
        break;
    // Clears Measuring first. The answer then goes to the pending command, or, with none pending,
    // the measurement is taken as one the device started.
    case eMeasurementComplete:
        measuringChanged(false);
        processMeasurementCallback();
        break;
    default:
        break;
    }
}

void kl450::measuringChanged(bool measuring)
{
    QNLogRuntime("%s\n", "void kl450::measuringChanged(bool)");
    // Kept as the text "true" or "false"; each change is announced at once.
    device().setAttributeForKey(measuring ? "true" : "false", "Measuring");
    announceStatus();
}

void kl450::previewModeChanged(bool preview)
{
    QNLogRuntime("%s\n", "void kl450::previewModeChanged(bool)");
    device().setAttributeForKey(preview ? "true" : "false", "Preview");
    announceStatus();
}
