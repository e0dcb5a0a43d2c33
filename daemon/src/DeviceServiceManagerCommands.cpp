// DeviceServiceManager's command routing: every command, response, status and unreadable
// command the daemon's center receives, where it goes (an instrument's instances, the
// instrument of a name, a lost plug-in's list) and what the daemon answers itself.

#include "DeviceServiceManager.h"
#include "PollAnswer.h"

#include "DeviceLocks.h"
#include "ReceivedCommand.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

#include <unistd.h>

#include <algorithm>

namespace {

using QuenraDevice::StringText;

} // namespace

bool DeviceServiceManager::_receivedCommandHeader(void* context, QNDeviceCommandRef header)
{
    return static_cast<DeviceServiceManager*>(context)->receivedCommandHeader(header);
}

// Every command passes here before its body is decoded: one for an instrument this daemon
// does not have is refused from its header alone, and only what goes on is decoded.
bool DeviceServiceManager::receivedCommandHeader(QNDeviceCommandRef header)
{
    const qndd::ReceivedCommand received(header);
    if (received.name == "poll" || !mServices.answersUnknownInstruments)
        return true;
    if (answerNamingNoInstrument(received))
        return false;
    if (knowsInstrumentOf(received))
        return true;
    if (!received.path.empty() && attachFromBus(received.path))
        return true;
    answerUnknownInstrument(received);
    return false;
}

void DeviceServiceManager::_receivedCommand(void* context, QNDeviceCommandRef command)
{
    static_cast<DeviceServiceManager*>(context)->receivedCommand(command);
}

void DeviceServiceManager::receivedCommand(QNDeviceCommandRef command)
{
    const qndd::ReceivedCommand received(command);
    QNLogDebug("[DeviceServiceManager::receivedCommand] - name: %s, from: %s, for: %s\n",
               received.name.c_str(), received.source.empty() ? "Unknown Source" : received.source.c_str(),
               received.path.empty() ? "no device specified" : received.path.c_str());
    if (received.name == "poll") {
        // Every instrument answers with one status: the proxy of one whose plug-in does not
        // run, a running plug-in for its own. The poller that asks is told how many, so that it
        // knows when its list is whole (unless a device server the daemon did not start may
        // answer too).
        std::size_t answering = 0;
        for (auto& handler : mHandlers) {
            handler->makeProxyInstancesSendStatus();
            handler->handleCommand(received); // the running plug-ins answer it themselves
            answering += handler->numberOfInstances();
        }
        if (!received.sender.empty() && mForeignServers.empty() &&
            QNDeviceCommandGetArgument(command,
                                       QNConstStringCreateWithCString(QuenraDevice::kPollCountArgument)))
            DevicePluginInstance::respondToCommand(command, 0, QuenraDevice::PollAnswerText(answering));
        return;
    }
    // A name stands for a path when one instrument has it: the daemon decides, and only
    // that instrument's plug-in ever sees the command.
    if (received.path.empty() && !received.device.empty() && routeByName(received))
        return;
    // Every instance looks whether the command is its instrument's (or for none in
    // particular): a plug-in gets its commands from here only.
    // The instrument's plug-in was lost and the instrument waits to be attached again: the
    // command goes to the plug-in that comes next.
    auto lost = received.path.empty() ? mLostPlugins.end() : mLostPlugins.find(received.path);
    if (lost != mLostPlugins.end() && lost->second.timer && received.name != "__Unproxy__" &&
        std::none_of(mHandlers.begin(), mHandlers.end(),
                     [&](const auto& handler) { return handler->getInstanceForPath(received.path); })) {
        if (!received.sender.empty() && !clientIsConnected(received.sender)) {
            QNLogInfo("[DeviceServiceManager::receivedCommand] - '%s' from %s dropped: its sender has left\n",
                      received.name.c_str(), received.sender.c_str());
            return;
        }
        // No plug-in comes back for an instrument that left: its sender hears so now.
        if (mDepartedPaths.departed(received.path)) {
            DevicePluginInstance::respondDeparted(command);
            return;
        }
        std::vector<HeldCommand>& waiting = lost->second.waiting;
        if (waiting.size() >= DevicePluginInstance::kMaxKeptCommands) {
            DevicePluginInstance::respondToCommand(waiting.front().get(),
                                                   DevicePluginInstance::kNotAvailableResponseCode,
                                                   "too many commands wait for the instrument's plug-in");
            waiting.erase(waiting.begin());
        }
        waiting.push_back(HeldCommand::Retain(command));
        return;
    }
    for (auto& handler : mHandlers)
        handler->handleCommand(received);
    if (!mServices.answersUnknownInstruments || knowsInstrumentOf(received))
        return;
    if (!received.path.empty() && attachFromBus(received.path)) {
        for (auto& handler : mHandlers)
            handler->handleCommand(received);
        return;
    }
    answerUnknownInstrument(received);
}

// A command that names its instrument by name only. When exactly one attached instrument
// goes by that name, the command is addressed to its path and handled as if its sender had
// given it (its plug-in launched when needed); when several do, its sender is told at once
// which paths to choose from, and none of them runs it. False when no instrument of this
// daemon has the name (or the command is the system's own): it goes on as before.
bool DeviceServiceManager::routeByName(const qndd::ReceivedCommand& received)
{
    const int sender = QNProcessIdentifierGetProcessID(received.sender.c_str());
    if (sentBySystem(sender))
        return false;
    // A running plug-in's record may name its instrument otherwise than its bundle does.
    std::vector<std::string> recordPaths;
    QuenraDevice::Held<QNArrayRef> records(QNDeviceCenterCopyDevices(QNDeviceCenterGetDistributedCenter()));
    const long count = records ? QNArrayGetCount(records.get()) : 0;
    for (long i = 0; i < count; ++i) {
        auto record = static_cast<QNDeviceRef>(QNArrayGetValueAtIndex(records.get(), i));
        if (StringText(QNDeviceGetName(record)) == received.device)
            recordPaths.push_back(StringText(QNDeviceGetPath(record)));
    }
    std::vector<std::string> paths;
    for (auto& handler : mHandlers)
        handler->collectPathsNamed(received.device, recordPaths, paths);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    if (paths.empty())
        return false;
    if (paths.size() > 1) {
        std::string list;
        for (const std::string& path : paths)
            list += (list.empty() ? "" : ", ") + path;
        QNLogInfo("[DeviceServiceManager::receivedCommand] - '%s' from %s names %s, which %zu instruments "
                  "have (%s): answered, run by none\n",
                  received.name.c_str(), received.sender.c_str(), received.device.c_str(), paths.size(),
                  list.c_str());
        if (sender != 0 && clientIsConnected(received.sender))
            DevicePluginInstance::respondToCommand(
                received.command, DevicePluginInstance::kNotAvailableResponseCode,
                "several instruments are named " + received.device + "; choose one by its path: " + list);
        return true;
    }
    QNLogDebug("[DeviceServiceManager::receivedCommand] - '%s' for %s goes to the one instrument of that "
               "name at %s\n",
               received.name.c_str(), received.device.c_str(), paths.front().c_str());
    QuenraDevice::Held<QNStringRef> path(QNStringCreateWithCString(paths.front().c_str()));
    QNDeviceCommandSetDevicePath(received.command, path.get());
    receivedCommand(received.command);
    return true;
}

// Whether the instrument a command names is one this daemon has, or had until its plug-in
// was lost (it comes back): by path, or by name when it names no path. A command that names
// neither is for no instrument in particular.
bool DeviceServiceManager::knowsInstrumentOf(const qndd::ReceivedCommand& received)
{
    if (!received.path.empty())
        return mLostPlugins.count(received.path) != 0 ||
               std::any_of(mHandlers.begin(), mHandlers.end(),
                           [&](const auto& handler) { return handler->takesCommandsFor(received.path); });
    const std::string deviceName = StringText(QNDeviceCommandGetDeviceName(received.command));
    if (deviceName.empty())
        return true;
    // A running plug-in's record may name its instrument otherwise than its bundle does.
    QuenraDevice::Held<QNStringRef> name(QNStringCreateWithCString(deviceName.c_str()));
    return QNDeviceCenterGetDeviceByName(QNDeviceCenterGetDistributedCenter(), name.get()) != nullptr ||
           std::any_of(mHandlers.begin(), mHandlers.end(), [&](const auto& handler) {
               return handler->deviceName() == deviceName && handler->numberOfInstances() != 0;
           });
}

// A command that names no instrument reaches no plug-in: its sender hears why at once. The
// system's own processes (the daemon, its plug-ins) send such commands to every instrument.
bool DeviceServiceManager::answerNamingNoInstrument(const qndd::ReceivedCommand& received,
                                                    const std::string& unreadable)
{
    const std::string why = qndd::WhyNamesNoInstrument(received, unreadable);
    if (why.empty())
        return false;
    if (sentBySystem(QNProcessIdentifierGetProcessID(received.sender.c_str())))
        return false;
    if (!answerable(received))
        return true;
    QNLogInfo("[DeviceServiceManager::receivedCommand] - '%s' from %s: %s\n", received.name.c_str(),
              received.sender.c_str(), why.c_str());
    DevicePluginInstance::respondToCommand(received.command, DevicePluginInstance::kNotAvailableResponseCode,
                                           why);
    return true;
}

// The daemon itself or a plug-in it runs.
bool DeviceServiceManager::sentBySystem(int sender) const
{
    return sender == static_cast<int>(getpid()) ||
           std::any_of(mHandlers.begin(), mHandlers.end(),
                       [sender](const auto& handler) { return handler->runsPluginProcess(sender); });
}

// Whether the daemon answers `received` itself: its sender is a client still connected, not
// the daemon (the center let only a command whose receipt is its sender's come this far).
bool DeviceServiceManager::answerable(const qndd::ReceivedCommand& received) const
{
    const int sender = QNProcessIdentifierGetProcessID(received.sender.c_str());
    return sender != 0 && sender != static_cast<int>(getpid()) && clientIsConnected(received.sender);
}

// Nobody else would answer it: the sender hears at once, not at its time-out.
void DeviceServiceManager::answerUnknownInstrument(const qndd::ReceivedCommand& received)
{
    if (!answerable(received))
        return;
    if (!received.path.empty() && mDepartedPaths.departed(received.path)) {
        QNLogInfo(
            "[DeviceServiceManager::receivedCommand] - '%s' from %s is for an instrument that left (%s)\n",
            received.name.c_str(), received.sender.c_str(), received.path.c_str());
        DevicePluginInstance::respondDeparted(received.command);
        return;
    }
    const std::string what =
        received.path.empty() ? StringText(QNDeviceCommandGetDeviceName(received.command)) : received.path;
    QNLogInfo("[DeviceServiceManager::receivedCommand] - '%s' from %s is for no instrument attached (%s)\n",
              received.name.c_str(), received.sender.c_str(), what.c_str());
    DevicePluginInstance::respondToCommand(received.command, DevicePluginInstance::kNotAvailableResponseCode,
                                           "no such instrument: the service serves none " +
                                               (received.path.empty() ? "named " + what : "at " + what));
}

void DeviceServiceManager::_receivedUnreadableCommand(void* context, QNDeviceCommandRef command,
                                                      QNStringRef problem)
{
    static_cast<DeviceServiceManager*>(context)->receivedUnreadableCommand(command, problem);
}

// A command for an instrument whose plug-in this daemon runs (or waits to run again) reaches
// that plug-in only through here: when it cannot be read, this is the one place to answer it.
void DeviceServiceManager::receivedUnreadableCommand(QNDeviceCommandRef command, QNStringRef problem)
{
    // Unreadable where it names its instrument: no plug-in could be told it.
    if (mServices.answersUnknownInstruments &&
        answerNamingNoInstrument(qndd::ReceivedCommand(command), StringText(problem)))
        return;
    const std::string path = StringText(QNDeviceCommandGetDevicePath(command));
    const std::string deviceName = StringText(QNDeviceCommandGetDeviceName(command));
    const bool ours = std::any_of(mHandlers.begin(), mHandlers.end(), [&](const auto& handler) {
        return path.empty() ? !deviceName.empty() && handler->deviceName() == deviceName
                            : handler->getInstanceForPath(path) != nullptr;
    });
    if (!ours && (path.empty() || mLostPlugins.count(path) == 0))
        return;
    QNLogWarning(
        "[DeviceServiceManager::receivedUnreadableCommand] - a command for %s could not be read: %s\n",
        path.empty() ? deviceName.c_str() : path.c_str(), StringText(problem).c_str());
    QNDeviceCenterAnswerUnreadableCommand(command, problem);
}

void DeviceServiceManager::_receivedDevice(void* context, QNDeviceRef device, int event)
{
    if (event == kQNDeviceEventStatus)
        static_cast<DeviceServiceManager*>(context)->receivedStatus(device);
}

// An instrument's status went over the hub: it answers the status requests its plug-in took.
void DeviceServiceManager::receivedStatus(QNDeviceRef device)
{
    const std::string path = StringText(QNDeviceGetPath(device));
    if (path.empty())
        return;
    for (auto& handler : mHandlers)
        handler->noteStatus(path);
}

void DeviceServiceManager::_receivedResponse(void* context, QNDeviceCommandResponseRef response)
{
    static_cast<DeviceServiceManager*>(context)->receivedResponse(response);
}

void DeviceServiceManager::receivedResponse(QNDeviceCommandResponseRef response)
{
    const std::string key = qndd::ReceiptKey(QNDeviceCommandResponseGetReceipt(response));
    const int code = QNDeviceCommandResponseGetCode(response);
    mServices.deviceLocks->responseSeen(key, code);
    for (auto& handler : mHandlers)
        handler->noteResponse(key, code);
    for (auto& entry : mLostPlugins)
        entry.second.noteResponse(key, code);
}
