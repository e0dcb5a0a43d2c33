// DeviceServiceManager's command routing: every command, response, status and unreadable
// command the daemon's center receives, where it goes (an instrument's instances, the
// instrument of a name, a lost plug-in's list) and what the daemon answers itself.

#include "CenterRecords.h"
#include "DeviceServiceManager.h"
#include "PollAnswer.h"

#include "DeviceLocks.h"
#include "ReceivedCommand.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

#include <unistd.h>

#include <algorithm>
#include <map>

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
    if (received.path.empty()) {
        const NameRoute route = routeOfName(received);
        if (route.refusal.empty())
            return true;
        answerAtOnce(received, route.refusal);
        return false;
    }
    if (knowsInstrumentAt(received.path) || attachFromBus(received.path))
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
    qndd::ReceivedCommand received(command);
    QNLogDebug("[DeviceServiceManager::receivedCommand] - name: %s, from: %s, for: %s\n",
               received.name.c_str(), received.source.empty() ? "Unknown Source" : received.source.c_str(),
               received.path.empty() ? "no device specified" : received.path.c_str());
    if (received.name == "poll") {
        // Every instrument answers with one status: the proxy of one whose plug-in does not
        // run, a running plug-in for its own. The poller that asks is told how many, and which
        // instruments they are, so that it knows when its list is whole and which instrument is
        // there whether or not its plug-in answers (unless a device server the daemon did not
        // start may answer too).
        std::size_t answering = 0;
        for (auto& handler : mHandlers) {
            handler->makeProxyInstancesSendStatus();
            handler->handleCommand(received); // the running plug-ins answer it themselves
            answering += handler->numberOfInstances();
        }
        if (!received.sender.empty() && mForeignServers.empty() &&
            QNDeviceCommandGetArgument(command,
                                       QNConstStringCreateWithCString(QuenraDevice::kPollCountArgument)))
            answerPoll(command, answering);
        return;
    }
    // A name stands for a path when one instrument has it: the daemon decides, and only
    // that instrument's plug-in ever sees the command.
    if (received.path.empty()) {
        const NameRoute route = routeOfName(received);
        if (!route.refusal.empty()) {
            answerAtOnce(received, route.refusal);
            return;
        }
        if (!route.path.empty()) {
            QNLogDebug("[DeviceServiceManager::receivedCommand] - '%s' for %s goes to the one instrument of "
                       "that name at %s\n",
                       received.name.c_str(), received.device.c_str(), route.path.c_str());
            QuenraDevice::Held<QNStringRef> path(QNStringCreateWithCString(route.path.c_str()));
            QNDeviceCommandSetDevicePath(command, path.get());
            received.path = route.path;
        }
    }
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
        // No plug-in comes back for an instrument that left: its sender hears so now. One that
        // is on the bus again, its arrival not reported yet, is attached now and served.
        const bool left = mDepartedPaths.remembers(received.path);
        if (left && mDepartedPaths.departed(received.path)) {
            DevicePluginInstance::respondDeparted(command);
            return;
        }
        if (!left || !attachFromBus(received.path)) {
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
    }
    for (auto& handler : mHandlers)
        handler->handleCommand(received);
    // A name alone was judged above; a command that names nothing is for every instrument.
    if (!mServices.answersUnknownInstruments || received.path.empty() || knowsInstrumentAt(received.path))
        return;
    if (attachFromBus(received.path)) {
        for (auto& handler : mHandlers)
            handler->handleCommand(received);
        return;
    }
    answerUnknownInstrument(received);
}

// The answer to a poll that asks for it: the count in its message, the instruments in its
// data (PollAnswer.h). Posted after the proxies' statuses, so a poller has those once it has
// the answer; the running plug-ins answer on their own time.
void DeviceServiceManager::answerPoll(QNDeviceCommandRef command, std::size_t answering)
{
    std::map<std::string, std::string> recordNames;
    QuenraDevice::Held<QNArrayRef> records(QNDeviceCenterCopyDevices(QNDeviceCenterGetDistributedCenter()));
    const long count = records ? QNArrayGetCount(records.get()) : 0;
    for (long i = 0; i < count; ++i) {
        auto record = static_cast<QNDeviceRef>(QNArrayGetValueAtIndex(records.get(), i));
        const std::string path = StringText(QNDeviceGetPath(record));
        if (!path.empty() && !QNDeviceGetIsProxy(record))
            recordNames[path] = StringText(QNDeviceGetName(record));
    }
    std::vector<QuenraDevice::ServedInstrument> served;
    for (auto& handler : mHandlers)
        handler->collectServed(recordNames, served);
    for (const std::string& path : restartingPaths()) {
        QuenraDevice::ServedInstrument instrument;
        instrument.path = path;
        instrument.names.push_back(mLostPlugins.at(path).name);
        instrument.restarting = true;
        served.push_back(std::move(instrument));
    }
    const std::string list = QuenraDevice::ServedListText(served);
    QuenraDevice::Held<QNDeviceCommandResponseRef> response(QNDeviceCommandResponseCreate(command));
    QNDeviceCommandResponseSetCode(response.get(), 0);
    QuenraDevice::Held<QNStringRef> text(
        QNStringCreateWithCString(QuenraDevice::PollAnswerText(answering).c_str()));
    QNDeviceCommandResponseSetMessage(response.get(), text.get());
    QuenraDevice::Held<QNDataRef> data(QNDataCreateWithBytes(list.data(), list.size()));
    QNDeviceCommandResponseSetData(response.get(), data.get());
    QNDeviceCommandResponsePost(response.get());
}

// Where a command that names its instrument by name alone goes, decided here only. When
// exactly one attached instrument goes by that name, to its path, as if its sender had given
// it (its plug-in launched when needed). When several do, or none and no other device server
// (whose instrument's record is in the center) does either, nowhere: its sender is told why at
// once. Neither (the system's own command, or another server's instrument): it goes on as a
// command for no instrument in particular.
DeviceServiceManager::NameRoute DeviceServiceManager::routeOfName(const qndd::ReceivedCommand& received)
{
    if (received.device.empty())
        return {}; // names no instrument: for every one
    // The system's own processes send such commands to every instrument.
    if (!sentBySystem(QNProcessIdentifierGetProcessID(received.sender.c_str()))) {
        const std::vector<std::string> paths = pathsNamed(received.device);
        if (paths.size() == 1)
            return {paths.front(), {}};
        if (paths.size() > 1) {
            std::string list;
            for (const std::string& path : paths)
                list += (list.empty() ? "" : ", ") + path;
            return {{},
                    "several instruments are named " + received.device + "; choose one by its path: " + list};
        }
    }
    if (!mServices.answersUnknownInstruments || knowsInstrumentNamed(received.device))
        return {};
    return {{}, "no such instrument: the service serves none named " + received.device};
}

// The paths of the attached instruments that go by `name`, each once, in order. A running
// plug-in's record may name its instrument otherwise than its bundle does.
std::vector<std::string> DeviceServiceManager::pathsNamed(const std::string& name)
{
    std::vector<std::string> recordPaths;
    for (const qndd::CenterRecord& record : qndd::CenterRecords())
        if (record.name.value_or(std::string()) == name)
            recordPaths.push_back(record.path);
    std::vector<std::string> paths;
    for (auto& handler : mHandlers)
        handler->collectPathsNamed(name, recordPaths, paths);
    for (const std::string& path : restartingPaths())
        if (mLostPlugins.at(path).name == name)
            paths.push_back(path);
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The instruments whose plug-in was lost and is started again once the restart wait is over:
// their unit is there, and no instance stands for them meanwhile. Commands for them wait for
// that plug-in, so clients find them as any other.
std::vector<std::string> DeviceServiceManager::restartingPaths()
{
    std::vector<std::string> paths;
    for (const auto& entry : mLostPlugins) {
        const std::string& path = entry.first;
        const auto& lost = entry.second;
        if (lost.restart && lost.timer && !lost.name.empty() && !mDepartedPaths.departed(path) &&
            std::none_of(mHandlers.begin(), mHandlers.end(),
                         [&](const auto& handler) { return handler->getInstanceForPath(path) != nullptr; }))
            paths.push_back(path);
    }
    return paths;
}

// Whether the instrument at `path` is one this daemon has, or had until its plug-in was lost
// (it comes back).
bool DeviceServiceManager::knowsInstrumentAt(const std::string& path)
{
    return mLostPlugins.count(path) != 0 ||
           std::any_of(mHandlers.begin(), mHandlers.end(),
                       [&](const auto& handler) { return handler->takesCommandsFor(path); });
}

// Whether an instrument goes by `name` that none of this daemon's attached instruments has
// alone: another device server's (its record is in the center), or one of a bundle whose
// instances have no path yet.
bool DeviceServiceManager::knowsInstrumentNamed(const std::string& name)
{
    QuenraDevice::Held<QNStringRef> text(QNStringCreateWithCString(name.c_str()));
    return QNDeviceCenterGetDeviceByName(QNDeviceCenterGetDistributedCenter(), text.get()) != nullptr ||
           std::any_of(mHandlers.begin(), mHandlers.end(), [&](const auto& handler) {
               return handler->deviceName() == name && handler->numberOfInstances() != 0;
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
    answerAtOnce(received, why);
    return true;
}

// A command no plug-in will run: its sender, when it may be answered, hears why (23) now.
void DeviceServiceManager::answerAtOnce(const qndd::ReceivedCommand& received, const std::string& why)
{
    if (!answerable(received))
        return;
    if (mRefusalLog.allow())
        QNLogInfo("[DeviceServiceManager::receivedCommand] - '%s' from %s: %s\n", received.name.c_str(),
                  received.sender.c_str(), why.c_str());
    DevicePluginInstance::respondToCommand(received.command, DevicePluginInstance::kNotAvailableResponseCode,
                                           why);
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

// A command for a path no instrument of this daemon has: nobody else would answer it, so the
// sender hears at once, not at its time-out.
void DeviceServiceManager::answerUnknownInstrument(const qndd::ReceivedCommand& received)
{
    if (!answerable(received))
        return;
    if (mDepartedPaths.departed(received.path)) {
        QNLogInfo(
            "[DeviceServiceManager::receivedCommand] - '%s' from %s is for an instrument that left (%s)\n",
            received.name.c_str(), received.sender.c_str(), received.path.c_str());
        DevicePluginInstance::respondDeparted(received.command);
        return;
    }
    answerAtOnce(received, "no such instrument: the service serves none at " + received.path);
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
