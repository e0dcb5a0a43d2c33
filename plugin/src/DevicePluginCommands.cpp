// DevicePlugin's commands: the gates every command passes, the dispatch through the
// command table, the framework's answers to the default commands, the response's message,
// and the commands the plug-in sends to its own instrument.

#include "QuenraDevice/DevicePlugin.h"

#include "DevicePluginSupport.h"

#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"

#include <strings.h>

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

std::string Joined(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : ", ") + word;
    return text;
}

// What a Measure refused for want of a calibration adds: how to keep one.
constexpr const char* kCalibrateFirst =
    ": send Calibrate first, from the program that measures (a calibration lasts while a program "
    "that sent the instrument commands is connected; with qnd, in one send: Calibrate + Measure)";

// How many letters turn one name into the other (inserted, removed or changed; a change of
// letter case only when `caseCounts`): a name a few letters from a command's is taken for a slip.
std::size_t Distance(const std::string& a, const std::string& b, bool caseCounts)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            const bool same = caseCounts ? a[i - 1] == b[j - 1]
                                         : std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                                               std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

bool IsTrueText(const char* value)
{
    const char first = static_cast<char>(std::tolower(static_cast<unsigned char>(value ? value[0] : 0)));
    return first == 't' || first == 'y';
}

bool Is(const char* name, const char* expected)
{
    return std::strcmp(name, expected) == 0;
}

// Whether a command that finds the instrument gone is answered: the status requests are
// answered by a status, and the commands that end the process or are ignored get nothing.
bool AnswersWhenGone(const char* name)
{
    for (const char* silent :
         {DevicePluginCommandPoll, DevicePluginCommandpoll, DevicePluginCommandStatus,
          DevicePluginCommandDieAQuickDeath, DevicePluginCommandKillInstanceNow, DevicePluginCommandUnproxy})
        if (Is(name, silent))
            return false;
    return true;
}

} // namespace

bool DevicePlugin::isOwnCommand(const Command& command) const
{
    const std::string sender = SenderOf(command);
    const char* own = QNDeviceCenterGetProcessIdentifier(DeviceCenter::sharedDeviceCenter().ref());
    return !sender.empty() && own && sender == own;
}

bool DevicePlugin::fromInstrument(const Command& command) const
{
    return Is(command.argumentForKey(DevicePluginCommandArgumentSource),
              DevicePluginCommandArgumentHardware) &&
           isOwnCommand(command);
}

// ---- Dispatch ----

void DevicePlugin::didReceiveCommand(Command& command)
{
    if (!admit(command))
        return;
    willHandleCommand(command);
    MutableResponse response(command);
    response.setCode(kQNErrorNone);
    response.setMessage("");
    const Reply reply = answer(command, response);
    if (reply == Reply::kRefused) {
        response.send();
        return;
    }
    announceStatus();
    if (reply != Reply::kStatusOnly)
        sendResponse(command, response, reply == Reply::kDeviceClass);
}

bool DevicePlugin::admit(Command& command)
{
    const char* name = command.name();
    QNLogDebug("[DevicePlugin::didReceiveCommand] command: %s\n", name);

    QNStringRef commandPath = QNDeviceCommandGetDevicePath(command.ref());
    const bool forAnother = commandPath && QNStringGetLength(commandPath) > 0 && mDevicePath &&
                            QNStringGetLength(mDevicePath.get()) > 0 &&
                            QNStringCompare(commandPath, mDevicePath.get(), kQNCompareCaseInsensitive) != 0;
    if (!getPluginHandlesDisconnection() && !deviceExistsAndIsStillPluggedIn()) {
        // The sender learns that its instrument went; a command for another unit of the same
        // name is that unit's plug-in's to answer.
        if (!forAnother && AnswersWhenGone(command.name())) {
            MutableResponse departed(command);
            departed.setCode(kDepartedCode);
            departed.setMessage(kDepartedMessage);
            departed.send();
        }
        die_a_QuickDeath();
        return false;
    }
    if (forAnother)
        return false;

    if (strcasecmp(name, DevicePluginCommandpoll) != 0)
        QNLogDebug("[DevicePlugin::didReceiveCommand] %s\n", name);
    if (Is(name, DevicePluginCommandUnproxy))
        return false;

    std::string deviceNameText;
    deviceName(deviceNameText);
    command.setDeviceName(deviceNameText);
    command.setDevicePath(devicePath());

    if (lockRefuses(command)) {
        MutableResponse refused(command);
        refused.setCode(kQNErrorDeviceLocked);
        refused.setMessage(lockedMessage());
        refused.send();
        return false;
    }
    // The commands that end the process get no answer.
    if (Is(name, DevicePluginCommandDieAQuickDeath)) {
        if (!IsDying())
            die_a_QuickDeath();
        return false;
    }
    return !Is(name, DevicePluginCommandKillInstanceNow);
}

DevicePlugin::Reply DevicePlugin::answer(Command& command, MutableResponse& response)
{
    const auto found = mCommandTable.find(command.name());
    if (found != mCommandTable.end() && found->second.answer)
        return (this->*found->second.answer)(command, response);
    return askDeviceClass(command, response);
}

DevicePlugin::Reply DevicePlugin::askDeviceClass(const Command& command, MutableResponse& response)
{
    if (processCommand(command, response))
        return Reply::kDeviceClass;
    response.setCode(kQNErrorUnknownCommand);
    return Reply::kDispatcher;
}

void DevicePlugin::sendResponse(const Command& command, MutableResponse& response, bool codeFromDeviceClass)
{
    QNLogInfo("[DevicePlugin::didReceiveCommand] - posting response for cmd %s\n", command.name());
    // A command that failed because its instrument went meanwhile is answered as departed,
    // whatever the instrument's interface made of the missing unit.
    if (response.code() != kQNErrorNone && !getPluginHandlesDisconnection() && !isOnTheBus()) {
        response.setCode(kDepartedCode);
        response.setMessage(kDepartedMessage);
    }
    const Error code = response.code();
    // A success keeps what the device class answered in the message (a position, say); the
    // dispatcher adds nothing to it.
    if (code != kQNErrorNone) {
        // The device class's own words for this command first, then the SDK's last error,
        // then the dispatcher's: a refusal always says why.
        std::string message = response.message();
        if (message.empty() && codeFromDeviceClass &&
            !(code == kQNErrorModeNotOffered && Is(command.name(), DevicePluginCommandSetMode))) {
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
        const std::string given = command.argumentForKey(DevicePluginCommandArgumentMode);
        const std::string allowed = modes.empty() ? std::string(" (it offers no mode now)")
                                                  : std::string("; ") + DevicePluginCommandArgumentMode +
                                                        " is one of: " + Joined(modes);
        // Argument names are matched exactly: "mode=..." gives no Mode.
        if (given.empty())
            return "SetMode needs the argument " + std::string(DevicePluginCommandArgumentMode) +
                   " (the name as written)" + allowed;
        return "The mode \"" + given + "\" is not offered by this device" + allowed;
    }
    if (code == kQNErrorUnknownCommand)
        return unknownCommandMessage(command);
    if ((code == kQNErrorCalibrationOnButtonPressOff || code == kQNErrorNeedsCalibration) &&
        name == DevicePluginCommandMeasure && !fromInstrument(command))
        // A calibration is the plug-in's, and the plug-in ends when the last program that sent
        // it commands leaves: a program that calibrated and left took it along.
        return std::string(DispatcherMessage(kQNErrorNeedsCalibration)) +
               (code == kQNErrorCalibrationOnButtonPressOff ? " (calibration on button press is off)" : "") +
               kCalibrateFirst;
    if (const char* text = DispatcherMessage(code); *text)
        return text;
    return "The device refused " + name + " with error " + std::to_string(code);
}

std::string DevicePlugin::unknownCommandMessage(const Command& command)
{
    const std::string name = command.name();
    const std::string prefix = DispatcherMessage(kQNErrorUnknownCommand);
    if (name == DevicePluginCommandSetAttribute)
        return prefix + ": SetAttribute has no key \"" + std::string(command.attributeKey()) +
               "\" on this instrument (" + DevicePluginAttributeAutoCalibratesOnButtonPress +
               " is taken by every instrument)";
    // A command the device class has a handler for but refused (the KL450's HiddenClean in
    // sync, a table's command off its table): known, and not taken as things stand.
    if (const auto found = mCommandTable.find(name); found != mCommandTable.end() && found->second.handler)
        return prefix + ": " + name + " is not taken by this instrument as it is now";
    registerDefaultCommands();
    // At most two letters off, and not more than a third of the name; of two as near, the one
    // nearer in letter case, then the first in order.
    std::string nearest;
    std::pair<std::size_t, std::size_t> best{3, 0};
    const Held<QNArrayRef> names(QNDictionaryCopyAllKeys(mCommands.get()));
    for (long i = 0; i < QNArrayGetCount(names.get()); ++i) {
        const std::string listed = StringText(QNArrayGetValueAtIndex(names.get(), i));
        const std::pair<std::size_t, std::size_t> distance{Distance(name, listed, false),
                                                           Distance(name, listed, true)};
        if (distance.first * 3 > listed.size() || distance > best ||
            (distance == best && !nearest.empty() && listed > nearest))
            continue;
        if (distance.first < 3) {
            best = distance;
            nearest = listed;
        }
    }
    return prefix + ": no command \"" + name + "\"" +
           (nearest.empty() ? "" : " (did you mean " + nearest + "?)") +
           "; GetCommands lists the commands it takes";
}

// ---- The framework's answers to the default commands (Lock and Unlock: DevicePluginLock.cpp) ----

DevicePlugin::Reply DevicePlugin::answerClearCalibration(Command&, MutableResponse&)
{
    device().setCalibrationStatus(kQNDeviceNotCalibrated);
    clearCalibration();
    announceStatus();
    return Reply::kDispatcher;
}

DevicePlugin::Reply DevicePlugin::answerGetCommands(Command&, MutableResponse& response)
{
    registerDefaultCommands();
    if (QNDataRef encoded = QNCoderCopyEncodedDataWithRootObject(mCommands.get())) {
        Data data;
        data.object() = Object<QNDataRef>::createRetained(encoded);
        response.setData(data);
    }
    return Reply::kDispatcher;
}

DevicePlugin::Reply DevicePlugin::answerStatus(Command&, MutableResponse&)
{
    // The status post is the answer.
    announceStatus();
    return Reply::kStatusOnly;
}

DevicePlugin::Reply DevicePlugin::answerDeprecated(Command& command, MutableResponse&)
{
    QNLogWarning("[DevicePlugin::didReceiveCommand] - Cmd %s call is deprecated\n", command.name());
    return Reply::kDispatcher;
}

DevicePlugin::Reply DevicePlugin::answerQuit(Command&, MutableResponse&)
{
    // Answered, nothing else.
    return Reply::kDispatcher;
}

DevicePlugin::Reply DevicePlugin::answerSetAttribute(Command& command, MutableResponse& response)
{
    const char* value = command.argumentForKey(DevicePluginCommandArgumentValue);
    const char* key = command.attributeKey();
    QNLogDebug("[DevicePlugin::SetAttribute]   key = %s\n", key);
    QNLogDebug("[DevicePlugin::SetAttribute] value = %s\n", value);
    if (Is(key, DevicePluginAttributeAutoCalibratesOnButtonPress)) {
        setAutoCalibrateOnButtonPress(IsTrueText(value));
        return Reply::kDispatcher;
    }
    const Reply reply = askDeviceClass(command, response);
    announceStatus();
    return reply;
}

DevicePlugin::Reply DevicePlugin::answerCalibrate(Command& command, MutableResponse& response)
{
    const bool instrument = fromInstrument(command);
    {
        // When the instrument asked, a copy of its Calibrate keeps this process's
        // receipt; for a client's, a fresh command is addressed to this process when
        // its response is posted. Either way "BeginCalibrate" reaches everyone watching,
        // and a client's ticket is never reused: a client waiting for its Calibrate's
        // answer would take this one for it.
        Command begin = instrument ? Command(static_cast<QNDeviceCommandRef>(QNCopy(command.ref())))
                                   : Command(std::string(DevicePluginCommandBeginCalibrate));
        std::string name;
        deviceName(name);
        begin.setName(DevicePluginCommandBeginCalibrate);
        begin.setDeviceName(name);
        begin.setDevicePath(devicePath());
        MutableResponse beginResponse(begin);
        beginResponse.setCode(kQNErrorNone);
        beginResponse.setMessage("");
        beginResponse.send();
    }
    runLoopOnce();
    if (instrument && !autoCalibratesOnButtonPress()) {
        response.setCode(kQNErrorCalibrationOnButtonPressOff);
        return Reply::kDispatcher;
    }
    response.setCode(calibrate());
    return Reply::kDeviceClass;
}

DevicePlugin::Reply DevicePlugin::answerMeasure(Command& command, MutableResponse& response)
{
    if (device().calibrationStatus() != kQNDeviceCalibrated && !canMeasureIfNotCalibrated()) {
        response.setCode(autoCalibratesOnButtonPress() ? kQNErrorNeedsCalibration
                                                       : kQNErrorCalibrationOnButtonPressOff);
        return Reply::kDispatcher;
    }
    if (!fromInstrument(command) && !device().softwareMeasurementAvailable()) {
        response.setCode(kQNErrorSoftwareMeasurementUnavailable);
        return Reply::kDispatcher;
    }
    if (wantsAdvancedMeasurements()) {
        // The device class sends its own responses.
        advancedMeasure(command);
        return Reply::kStatusOnly;
    }
    MutableMeasurementSet set;
    response.setCode(measure(set));
    if (response.code() == kQNErrorNone)
        response.setMeasurementSet(set);
    return Reply::kDeviceClass;
}

DevicePlugin::Reply DevicePlugin::answerSetMode(Command& command, MutableResponse& response)
{
    if (device().calibrationStatus() == kQNDeviceCalibrating) {
        response.setCode(kQNErrorDeviceIsCalibrating);
        return Reply::kDispatcher;
    }
    response.setCode(setMode(command.argumentForKey(DevicePluginCommandArgumentMode)));
    return Reply::kDeviceClass;
}

// ---- Commands the plug-in sends to its own instrument ----

namespace {

// A command as the instrument itself sends it: addressed to it, source "hardware".
Command InstrumentCommand(const char* name, const std::string& deviceName, const std::string& path)
{
    Command command(name);
    command.setDeviceName(deviceName);
    command.setDevicePath(path);
    command.setArgumentForKey(DevicePluginCommandArgumentHardware, DevicePluginCommandArgumentSource);
    return command;
}

} // namespace

void DevicePlugin::hardwareInitiatedCalibrateCommand()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    std::string name;
    deviceName(name);
    device().sendCommand(InstrumentCommand(DevicePluginCommandCalibrate, name, devicePath()));
}

void DevicePlugin::hardwareInitiatedMeasurementCommand()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    std::string name;
    deviceName(name);
    const Command measure = InstrumentCommand(DevicePluginCommandMeasure, name, devicePath());
    // Sending gives the command this process's receipt; the "BeginMeasure" response made
    // from it is then addressed from the instrument's process to everyone watching (a
    // response to a command that was never sent has no one to go to). It still reaches
    // clients before the measurement's own response, which only follows once the command
    // has come back through the hub.
    Command sent = device().sendCommand(measure);
    Command begin(static_cast<QNDeviceCommandRef>(QNCopy(sent.ref() ? sent.ref() : measure.ref())));
    begin.setName(DevicePluginCommandBeginMeasure);
    MutableResponse response(begin);
    response.setCode(kQNErrorNone);
    response.setMessage("");
    response.send();
    runLoopOnce();
}

void DevicePlugin::softwareInitiatedMeasurementCommand(const Command& command)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    device().sendCommand(command);
}

void DevicePlugin::runLoopOnce()
{
    if (mStartedWithRunLoop)
        QNDeviceCenterRunLoopOnce(QNDeviceCenterGetDistributedCenter());
}

} // namespace QuenraDevice
