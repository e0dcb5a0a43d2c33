// The default command table: dispatch, the device lock and the command list.

#include "QuenraDevice/DevicePlugin.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace QuenraDevice {

namespace {

// The texts of the codes the dispatcher makes itself. An instrument's last error text
// would say something unrelated about them.
const char* DispatcherMessage(Error code)
{
    switch (code) {
    case kQNErrorDeviceIsCalibrating:
        return "The device is calibrating";
    case kQNErrorNeedsCalibration:
        return "The device needs to be calibrated";
    case kQNErrorSoftwareMeasurementUnavailable:
        return "The device does not measure on a software request";
    case kQNErrorUnknownCommand:
        return "The command is not supported by this device";
    case kQNErrorCalibrationOnButtonPressOff:
        return "Calibration on button press is off";
    default:
        return "";
    }
}

std::string SenderOf(const Command& command)
{
    Receipt receipt;
    command.receipt(receipt);
    const char* identifier = receipt.processIdentifier();
    return identifier ? identifier : "";
}

std::string SenderNameOf(const Command& command)
{
    Receipt receipt;
    command.receipt(receipt);
    const char* source = receipt.source();
    return source ? source : "";
}

std::string Joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

bool IsTrueText(const char* value)
{
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(value ? value[0] : 0)));
    return first == 't' || first == 'y';
}

} // namespace

bool DevicePlugin::isOwnCommand(const Command& command) const
{
    const std::string sender = SenderOf(command);
    const char* own = QNDeviceCenterGetProcessIdentifier(DeviceCenter::sharedDeviceCenter().ref());
    return !sender.empty() && own && sender == own;
}

void DevicePlugin::sendResponse(const Command& command, MutableResponse& response, bool codeFromDeviceClass)
{
    QNLogInfo("[DevicePlugin::didReceiveCommand] - posting response for cmd %s\n", command.name());
    const Error code = response.code();
    // A success keeps what the device class answered in the message (a position, say); the
    // dispatcher adds nothing to it.
    if (code != kQNErrorNone) {
        // The device class's own words for this command first, then the SDK's last error,
        // then the dispatcher's: a refusal always says why.
        std::string message = response.message();
        if (message.empty() && codeFromDeviceClass &&
            !(code == kQNErrorModeNotOffered && command.name() == std::string(DevicePluginCommandSetMode))) {
            const char* text = sdkGetLastError();
            message = text ? text : "";
        }
        if (message.empty())
            message = refusalMessage(command, code);
        response.setMessage(message);
    }
    response.send();
}

std::string DevicePlugin::refusalMessage(const Command& command, Error code)
{
    const std::string name = command.name();
    if (code == kQNErrorDeviceLocked)
        return lockedMessage();
    if (code == kQNErrorModeNotOffered && name == DevicePluginCommandSetMode) {
        std::vector<std::string> modes;
        device().modes(modes);
        return "The mode \"" + std::string(command.argumentForKey(DevicePluginCommandArgumentMode)) +
               "\" is not offered by this device" +
               (modes.empty() ? std::string(" (it offers no mode now)") : "; its modes: " + Joined(modes));
    }
    if (const char* text = DispatcherMessage(code); *text)
        return text;
    return "The device refused " + name + " with error " + std::to_string(code);
}

std::string DevicePlugin::lockedMessage()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    const int pid = QNProcessIdentifierGetProcessID(mLockHolder.c_str());
    const std::string program = mLockHolderName.empty() ? "another program" : mLockHolderName;
    const double seconds = lockSeconds();
    return "The device is locked by " + program + " (process " + std::to_string(pid) +
           ") until it unlocks the device or has sent nothing for " +
           std::to_string(static_cast<int>(seconds)) + " s";
}

bool DevicePlugin::checkLockAndRespondAccordinglyForCommand(const Command& command)
{
    const std::string holder = lockHolder();
    if (holder.empty())
        return false;
    // The instrument's own commands pass any lock; a client that merely claims to be
    // the instrument does not.
    if (std::strcmp(command.argumentForKey(DevicePluginCommandArgumentSource),
                    DevicePluginCommandArgumentHardware) == 0 &&
        isOwnCommand(command))
        return false;
    const std::string sender = SenderOf(command);
    if (!sender.empty() && sender == holder) {
        startLockTimer();
        return false;
    }
    const char* name = command.name();
    for (const char* open : {DevicePluginCommandGetCommands, DevicePluginCommandPoll, DevicePluginCommandpoll,
                             DevicePluginCommandStatus})
        if (std::strcmp(name, open) == 0)
            return false;
    return true;
}

void DevicePlugin::didReceiveCommand(Command& command)
{
    const std::string name = command.name();
    QNLogDebug("[DevicePlugin::didReceiveCommand] command: %s\n", name.c_str());

    if (!getPluginHandlesDisconnection() && !deviceExistsAndIsStillPluggedIn()) {
        die_a_QuickDeath();
        return;
    }

    QNStringRef commandPath = QNDeviceCommandGetDevicePath(command.ref());
    if (commandPath && QNStringGetLength(commandPath) > 0 && mDevicePath &&
        QNStringGetLength(mDevicePath) > 0 &&
        QNStringCompare(commandPath, mDevicePath, kQNCompareCaseInsensitive) != 0)
        return;

    if (strcasecmp(name.c_str(), DevicePluginCommandpoll) != 0)
        QNLogDebug("[DevicePlugin::didReceiveCommand] %s\n", name.c_str());

    std::string deviceNameText;
    deviceName(deviceNameText);

    if (name == DevicePluginCommandKillInstanceNow || name == DevicePluginCommandDieAQuickDeath ||
        name == DevicePluginCommandUnproxy) {
        if (name == DevicePluginCommandUnproxy)
            return;
        // While the device is locked, only the lock holder, the daemon and this process
        // may end it; anyone else is told that the device is locked.
        const std::string sender = SenderOf(command);
        const std::string holder = lockHolder();
        const bool fromDaemon = QNProcessIdentifierGetProcessID(sender.c_str()) == getppid();
        if (!holder.empty() && sender != holder && !fromDaemon && !isOwnCommand(command)) {
            command.setDeviceName(deviceNameText);
            command.setDevicePath(devicePath());
            MutableResponse refused(command);
            refused.setCode(kQNErrorDeviceLocked);
            refused.setMessage(lockedMessage());
            refused.send();
            return;
        }
        if (name == DevicePluginCommandDieAQuickDeath && !IsDying())
            die_a_QuickDeath();
        return;
    }

    command.setDeviceName(deviceNameText);
    command.setDevicePath(devicePath());

    MutableResponse response(command);
    response.setCode(kQNErrorNone);
    response.setMessage("");

    if (checkLockAndRespondAccordinglyForCommand(command)) {
        response.setCode(kQNErrorDeviceLocked);
        response.setMessage(lockedMessage());
        response.send();
        return;
    }
    willHandleCommand(command);

    bool respond = true;
    bool codeFromDeviceClass = false;
    const bool fromInstrument = std::strcmp(command.argumentForKey(DevicePluginCommandArgumentSource),
                                            DevicePluginCommandArgumentHardware) == 0 &&
                                isOwnCommand(command);

    if (name == DevicePluginCommandLock) {
        const std::string sender = SenderOf(command);
        if (sender.empty()) {
            // Nobody to hold it: answering 0 would report a lock that does not exist.
            response.setCode(kQNErrorDeviceLocked);
            response.setMessage("The command has no sender that could hold the lock");
            response.send();
            return;
        }
        setLockHolder(sender, SenderNameOf(command));
        startLockTimer();
        announceStatus();
    } else if (name == DevicePluginCommandUnlock) {
        const std::string sender = SenderOf(command);
        if (!sender.empty() && sender == lockHolder()) {
            setLockHolder(std::string());
            killLockTimer();
        }
        announceStatus();
    } else if (name == DevicePluginCommandClearCalibration) {
        device().setCalibrationStatus(kQNDeviceNotCalibrated);
        clearCalibration();
        announceStatus();
    } else if (name == DevicePluginCommandGetCommands) {
        registerDefaultCommands();
        QNDataRef encoded = QNCoderCopyEncodedDataWithRootObject(mCommands);
        if (encoded) {
            Data data;
            data.object() = Object<QNDataRef>::createRetained(encoded);
            response.setData(data);
        }
    } else if (name == DevicePluginCommandPoll || name == DevicePluginCommandpoll ||
               name == DevicePluginCommandStatus) {
        announceStatus();
        respond = false;
    } else if (name == DevicePluginCommandDisable) {
        QNLogWarning("[DevicePlugin::didReceiveCommand] - Cmd Disable call is deprecated\n");
    } else if (name == DevicePluginCommandEnable) {
        QNLogWarning("[DevicePlugin::didReceiveCommand] - Cmd Enable call is deprecated\n");
    } else if (name == DevicePluginCommandSetAttribute) {
        const char* value = command.argumentForKey(DevicePluginCommandArgumentValue);
        const char* key = command.attributeKey();
        QNLogDebug("[DevicePlugin::SetAttribute]   key = %s\n", key);
        QNLogDebug("[DevicePlugin::SetAttribute] value = %s\n", value);
        if (std::strcmp(key, DevicePluginAttributeAutoCalibratesOnButtonPress) == 0) {
            setAutoCalibrateOnButtonPress(IsTrueText(value));
        } else {
            if (processCommand(command, response))
                codeFromDeviceClass = true;
            else
                response.setCode(kQNErrorUnknownCommand);
            announceStatus();
        }
    } else if (name == DevicePluginCommandQuit) {
        // Answered, nothing else.
    } else if (name == DevicePluginCommandCalibrate) {
        {
            // When the instrument asked, a copy of its Calibrate keeps this process's
            // receipt; for a client's, a fresh command is addressed to this process when
            // its response is posted. Either way "BeginCalibrate" reaches everyone watching,
            // and a client's ticket is never reused: a client waiting for its Calibrate's
            // answer would take this one for it.
            Command begin = fromInstrument ? Command(static_cast<QNDeviceCommandRef>(QNCopy(command.ref())))
                                           : Command(std::string(DevicePluginCommandBeginCalibrate));
            begin.setName(DevicePluginCommandBeginCalibrate);
            begin.setDeviceName(deviceNameText);
            begin.setDevicePath(devicePath());
            MutableResponse beginResponse(begin);
            beginResponse.setCode(kQNErrorNone);
            beginResponse.setMessage("");
            beginResponse.send();
        }
        runLoopOnce();
        if (fromInstrument && !autoCalibratesOnButtonPress()) {
            response.setCode(kQNErrorCalibrationOnButtonPressOff);
        } else {
            response.setCode(calibrate());
            codeFromDeviceClass = true;
        }
    } else if (name == DevicePluginCommandMeasure) {
        const int status = device().calibrationStatus();
        if (status == kQNDeviceCalibrated || canMeasureIfNotCalibrated()) {
            if (fromInstrument || device().softwareMeasurementAvailable()) {
                if (wantsAdvancedMeasurements()) {
                    advancedMeasure(command);
                    respond = false;
                } else {
                    MutableMeasurementSet set;
                    response.setCode(measure(set));
                    codeFromDeviceClass = true;
                    if (response.code() == kQNErrorNone)
                        response.setMeasurementSet(set);
                }
            } else {
                response.setCode(kQNErrorSoftwareMeasurementUnavailable);
            }
        } else {
            response.setCode(autoCalibratesOnButtonPress() ? kQNErrorNeedsCalibration
                                                           : kQNErrorCalibrationOnButtonPressOff);
        }
    } else if (name == DevicePluginCommandSetMode) {
        if (device().calibrationStatus() == kQNDeviceCalibrating) {
            response.setCode(kQNErrorDeviceIsCalibrating);
        } else {
            response.setCode(setMode(command.argumentForKey(DevicePluginCommandArgumentMode)));
            codeFromDeviceClass = true;
        }
    } else {
        if (processCommand(command, response))
            codeFromDeviceClass = true;
        else
            response.setCode(kQNErrorUnknownCommand);
    }

    announceStatus();
    if (respond)
        sendResponse(command, response, codeFromDeviceClass);
}

// ---- The command list ----

void DevicePlugin::registerDefaultCommands()
{
    if (mCommands)
        return;
    mCommands = QNDictionaryCreate();
    for (const char* name : {DevicePluginCommandGetCommands, DevicePluginCommandPoll, DevicePluginCommandpoll,
                             DevicePluginCommandStatus, DevicePluginCommandDisable, DevicePluginCommandEnable,
                             DevicePluginCommandQuit})
        registerCommand(name);
    registerCommandArgument(DevicePluginCommandMeasure, DevicePluginCommandArgumentSource);
    registerCommandArgument(DevicePluginCommandSetMode, DevicePluginCommandArgumentMode);
    registerCommandArgument(DevicePluginCommandCalibrate, DevicePluginCommandArgumentSource);
    registerCommandArgument(DevicePluginCommandSetAttribute, DevicePluginCommandArgumentKey);
    registerCommandArgument(DevicePluginCommandSetAttribute, DevicePluginCommandArgumentValue);
}

void DevicePlugin::registerCommand(const std::string& name)
{
    registerDefaultCommands();
    QNStringRef key = QNStringCreateWithCString(name.c_str());
    if (key && !QNDictionaryContainsKey(mCommands, key)) {
        QNArrayRef arguments = QNArrayCreate();
        QNDictionarySetObjectForKey(mCommands, arguments, key);
        QNRelease(arguments);
    }
    QNRelease(key);
}

void DevicePlugin::registerCommandArgument(const std::string& name, const std::string& argument)
{
    registerCommand(name);
    QNStringRef key = QNStringCreateWithCString(name.c_str());
    QNArrayRef arguments = QNDynamicCast(QNDictionaryGetObjectForKey(mCommands, key), QNArrayRef);
    QNStringRef value = QNStringCreateWithCString(argument.c_str());
    if (arguments && value)
        QNArrayAppendValue(arguments, value);
    QNRelease(value);
    QNRelease(key);
}

} // namespace QuenraDevice
