#include "DeviceServiceManager.h"

#include "DaemonAssert.h"
#include "DeviceClient.h"
#include "DeviceLocks.h"
#include "ReceivedCommand.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

namespace {

using QuenraDevice::StringText;
using QuenraDevice::TakeStringText;

} // namespace

DeviceServiceManager::DeviceServiceManager(QuenraDevice::RunLoop& loop, DaemonServices services, int hubPort,
                                           std::unique_ptr<QuenraDevice::ServiceAdvertiser> advertiser,
                                           std::unique_ptr<QuenraDevice::PowerEvents> power)
    : mLoop(loop), mServices(std::move(services)), mAdvertiser(std::move(advertiser)),
      mUse64BitClass(qndd::UseX64DeviceClass()), mAdvertise(QuenraDevice::Settings::Get().advertise())
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    if (!mAdvertiser)
        mAdvertiser = std::make_unique<QuenraDevice::BonjourService>(hubPort);
    if (!mServices.deviceLocks)
        mServices.deviceLocks = std::make_shared<DeviceLocks>();
    mServices.deviceLocks->setSenders(mSenders);
    mHardwareManager.reset(QNHardwareManagerCreate());
    // QND_SYSTEM_BUS: the bus logind is on (tests give a private one); empty: the system bus.
    if (!power)
        power = std::make_unique<QuenraDevice::LogindPowerEvents>(
            loop, QuenraDevice::Settings::Get().text("QND_SYSTEM_BUS"));
    mPowerWatcher =
        std::make_unique<PowerNotificationWatcher>(std::move(power), __powerNotificationCallback, this);
    QNHardwareManagerSetMatchCallback(mHardwareManager.get(), __hardwareManagerMatchCallback, this);
    QNHardwareManagerSetRemovalCallback(mHardwareManager.get(), __hardwareManagerRemovalCallback, this);
    installRunLoopSignalHandler();
    ::signal(SIGPIPE, SIG_IGN);
}

DeviceServiceManager::~DeviceServiceManager()
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    for (auto& entry : mLostPlugins)
        if (entry.second.timer)
            entry.second.timer->invalidate();
    if (mResumeTimer)
        mResumeTimer->invalidate();
    if (mObserving) {
        QNDeviceCenterUnregisterCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), this,
                                                          nullptr);
        QNDeviceCenterUnregisterCommandHeaderObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        __QNDeviceCenterUnregisterResponseObserverForAllReceivers(QNDeviceCenterGetDistributedCenter(), this);
    }
    mPowerWatcher.reset();
    QNHardwareManagerClose(mHardwareManager.get());
    mHandlers.clear();
}

void DeviceServiceManager::installRunLoopSignalHandler()
{
    // SIGTERM and SIGCHLD are blocked in every thread from the top of main; the loop reads them.
    mTermSource = mLoop.addSignalSource(SIGTERM, [this](int) {
        QNLogInfo("[DeviceServiceManager] - SIGTERM\n");
        prepareForSuspend();
        mLoop.stop();
    });
    QND_ASSERT(mTermSource != nullptr, "kqSource != NULL");
    // Every finished child is reaped (notifier processes, plug-ins that ended): a plug-in
    // process is still told apart by its pidfd, and its instance keeps its exit status.
    mChildSource = mLoop.addSignalSource(SIGCHLD, [this](int) { reapChildren(); });
}

void DeviceServiceManager::reapChildren()
{
    int status = 0;
    for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
        for (auto& handler : mHandlers)
            handler->pluginProcessReaped(pid, status);
}

void DeviceServiceManager::start()
{
    QNLogInfo("[DeviceServiceManager] - start\n");
    _load();
    mPowerWatcher->StartWatching(5);
    prepareForResume();
    QNDeviceCenterRegisterCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                          _receivedCommand, 1);
    __QNDeviceCenterRegisterResponseObserverForAllReceivers(QNDeviceCenterGetDistributedCenter(), this,
                                                            _receivedResponse);
    QNDeviceCenterRegisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                                    _receivedUnreadableCommand);
    QNDeviceCenterRegisterCommandHeaderObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                                _receivedCommandHeader);
    QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr,
                                         _receivedDevice);
    mObserving = true;
}

void DeviceServiceManager::stop()
{
    QNLogInfo("[DeviceServiceManager] - stop\n");
    if (mObserving) {
        QNDeviceCenterUnregisterCommandObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), this,
                                                          nullptr);
        QNDeviceCenterUnregisterCommandHeaderObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
        __QNDeviceCenterUnregisterResponseObserverForAllReceivers(QNDeviceCenterGetDistributedCenter(), this);
    }
    mObserving = false;
    prepareForSuspend();
}

void DeviceServiceManager::prepareForSuspend()
{
    QNLogDebug("[DeviceServiceManager] - prepareForSuspend\n");
    mAdvertiser->stop();
    QNHardwareManagerClose(mHardwareManager.get());
    std::map<std::string, LostPlugin> lost;
    lost.swap(mLostPlugins);
    for (auto& entry : lost)
        answerLostPlugin(entry.second, false);
    for (auto& handler : mHandlers)
        handler->killAllHardwareNow();
    // Every plug-in has ended without a crash: their locks went with them.
    mServices.deviceLocks->forgetAll();
    QNLogDebug("[DeviceServiceManager] - prepareForSuspend completed\n");
}

void DeviceServiceManager::prepareForResume()
{
    QNLogDebug("[DeviceServiceManager] - prepareForResume\n");
    // Read once at start, like the hub's listening address: the two must agree.
    if (mAdvertise) {
        QNLogInfo("[DeviceServiceManager] - starting up bonjour\n");
        mAdvertiser->start();
    } else {
        QNLogInfo("[DeviceServiceManager] - running with bonjour off\n");
    }
    QNHardwareManagerOpen(mHardwareManager.get());
    sendPoll();
}

void DeviceServiceManager::sendPoll()
{
    QNDeviceCommandRef poll = QNDeviceCommandWithName(QNConstStringCreateWithCString("poll"));
    __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), poll);
}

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
        for (auto& handler : mHandlers) {
            handler->makeProxyInstancesSendStatus();
            handler->handleCommand(received); // the running plug-ins answer it themselves
        }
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
        if (departed(received.path)) {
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

// The hardware manager reports an arrival on a later turn of the loop than a command sent
// right after it may come: before a path is called unknown, the bus itself is asked, once.
// An instrument found there is attached now; its reported arrival then adds nothing.
bool DeviceServiceManager::attachFromBus(const std::string& path)
{
    QuenraDevice::Held<QNStringRef> pathString(QNStringCreateWithCString(path.c_str()));
    QuenraDevice::Held<QNHardwareDeviceRef> device(QNHardwareDeviceCreateWithPath(pathString.get()));
    DevicePluginHandler* handler = device ? findPluginHandlerForHardware(device.get()) : nullptr;
    if (!handler)
        return false;
    QNLogInfo("[DeviceServiceManager::receivedCommand] - %s is on the bus before its arrival was reported: "
              "attached now\n",
              path.c_str());
    didAttach(device.get());
    DevicePluginInstance* instance = handler->getInstanceForPath(path);
    if (!instance)
        return false;
    instance->expectArrival();
    return true;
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
    if (!received.path.empty() && departed(received.path)) {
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
    for (auto& entry : mLostPlugins) {
        auto more = entry.second.answersToCome.find(key);
        if (more != entry.second.answersToCome.end()) {
            if (code == 0 && --more->second > 0)
                continue;
            entry.second.answersToCome.erase(more);
        }
        std::vector<HeldCommand>& unanswered = entry.second.unanswered;
        unanswered.erase(std::remove_if(unanswered.begin(), unanswered.end(),
                                        [&](const HeldCommand& command) {
                                            return qndd::CommandKey(command.get()) == key;
                                        }),
                         unanswered.end());
    }
}

// What a lost plug-in left: the commands it took are answered (whether it acted on them
// before it ended, nobody can tell; they are not run twice); those that waited for the next
// plug-in are answered too when none comes.
void DeviceServiceManager::answerLostPlugin(LostPlugin& lost, bool redeliver, bool gone)
{
    if (lost.timer)
        lost.timer->invalidate();
    // An instrument that went is answered as departed; otherwise each list says its reason.
    const auto answer = [gone](const std::vector<HeldCommand>& commands, const char* otherwise) {
        for (const HeldCommand& command : commands) {
            if (gone)
                DevicePluginInstance::respondDeparted(command.get());
            else
                DevicePluginInstance::respondToCommand(
                    command.get(), DevicePluginInstance::kNotAvailableResponseCode, otherwise);
        }
    };
    // A chart whose plug-in ended after some of its rows gets its closing answer here too.
    answer(lost.unanswered, "the instrument's plug-in ended before it answered");
    lost.unanswered.clear();
    lost.answersToCome.clear();
    if (redeliver)
        return;
    answer(lost.waiting, "the instrument is not available");
    lost.waiting.clear();
}

void DeviceServiceManager::__hardwareManagerMatchCallback(QNHardwareManagerRef, QNHardwareDeviceRef device,
                                                          const void* context)
{
    QNLogRuntime("[DeviceServiceManager] => %s\n", __func__);
    if (QNLogGetLevel() < 2)
        QNLogDebug("[DeviceServiceManager::__hardwareManagerMatchCallback] - %s\n",
                   TakeStringText(QNHardwareDeviceCopyName(device)).c_str());
    if (context)
        static_cast<DeviceServiceManager*>(const_cast<void*>(context))->hardwareWasMatched(device);
}

void DeviceServiceManager::__hardwareManagerRemovalCallback(QNHardwareManagerRef, QNHardwareDeviceRef device,
                                                            const void* context)
{
    QNLogRuntime("[DeviceServiceManager] => %s\n", __func__);
    if (QNLogGetLevel() < 2)
        QNLogDebug("[DeviceServiceManager::__hardwareManagerRemovalCallback] - %s\n",
                   TakeStringText(QNHardwareDeviceCopyName(device)).c_str());
    if (context)
        static_cast<DeviceServiceManager*>(const_cast<void*>(context))->hardwareWasRemoved(device);
}

void DeviceServiceManager::hardwareWasMatched(QNHardwareDeviceRef device)
{
    QuenraDevice::Held<QNHardwareDeviceRef> held = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
    didAttach(held.get());
}

void DeviceServiceManager::hardwareWasRemoved(QNHardwareDeviceRef device)
{
    QuenraDevice::Held<QNHardwareDeviceRef> held = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
    didDetach(held.get());
}

DevicePluginHandler* DeviceServiceManager::findPluginHandlerForHardware(QNHardwareDeviceRef device)
{
    for (auto& handler : mHandlers)
        if (handler->canHandleHardware(device))
            return handler.get();
    return nullptr;
}

void DeviceServiceManager::didAttach(QNHardwareDeviceRef device)
{
    const std::string name = TakeStringText(QNHardwareDeviceCopyName(device));
    const std::string path = TakeStringText(QNHardwareDeviceCopyPath(device));
    QNLogDebug("DeviceServiceManager::didAttach - name: %s path: %s\n", name.c_str(), path.c_str());
    noteArrival(path);
    DevicePluginHandler* handler = findPluginHandlerForHardware(device);
    if (!handler) {
        QNLogError("[DeviceServiceManager] - didAttach, cannot find handler for hardware: %s\n",
                   name.c_str());
        return;
    }
    QNLogInfo("[DeviceServiceManager] - didAttach, Found handler {%s} for hardware: %s\n",
              handler->pluginFileName().c_str(), name.c_str());
    QNLogInfo("[DeviceServiceManager] - didAttach, handling hardware {%s}\n", handler->deviceName().c_str());
    if (!handler->handleHardwareAttached(device))
        QNLogInfo("[DeviceServiceManager] - didAttach, hardware not handled {%s}\n",
                  handler->deviceName().c_str());
}

void DeviceServiceManager::didDetach(QNHardwareDeviceRef device)
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    DevicePluginHandler* handler = findPluginHandlerForHardware(device);
    if (!handler)
        return;
    const std::string path = TakeStringText(QNHardwareDeviceCopyPath(device));
    noteDeparture(path);
    handler->handleHardwareDetached(device);
    // Unplugged, the instrument's lock goes with its plug-in (unless that plug-in serves on
    // without it, keeping its instance).
    if (!handler->getInstanceForPath(path))
        mServices.deviceLocks->forget(path);
    // What came for a plug-in that ended before the removal was told waits for no plug-in
    // now. What that plug-in took is still answered when its restart wait ends: an answer it
    // posted before it ended may still be on its way.
    auto lost = mLostPlugins.find(path);
    if (lost != mLostPlugins.end()) {
        std::vector<HeldCommand> waiting;
        waiting.swap(lost->second.waiting);
        for (const HeldCommand& command : waiting)
            DevicePluginInstance::respondDeparted(command.get());
    }
}

void DeviceServiceManager::noteDeparture(const std::string& path)
{
    if (path.empty() || departed(path))
        return;
    if (mDepartedPaths.size() >= kMaxDepartedPaths)
        mDepartedPaths.pop_front();
    mDepartedPaths.push_back(path);
}

void DeviceServiceManager::noteArrival(const std::string& path)
{
    mDepartedPaths.erase(std::remove(mDepartedPaths.begin(), mDepartedPaths.end(), path),
                         mDepartedPaths.end());
}

bool DeviceServiceManager::departed(const std::string& path) const
{
    return std::find(mDepartedPaths.begin(), mDepartedPaths.end(), path) != mDepartedPaths.end();
}

void DeviceServiceManager::__powerNotificationCallback(PowerNotificationEvent event, void* context)
{
    static_cast<DeviceServiceManager*>(context)->powerNotificationCallback(event);
}

void DeviceServiceManager::powerNotificationCallback(PowerNotificationEvent event)
{
    if (event == kEnteringSuspend) {
        QNLogInfo("\n");
        QNLogInfo(">>>>>>>>>>>>>>>>>>>>>>>> [DeviceServiceManager] - kEnteringSuspend\n");
        if (mResumeTimer) {
            mResumeTimer->invalidate();
            mResumeTimer.reset();
        }
        prepareForSuspend();
        return;
    }
    QNLogInfo("\n");
    QNLogInfo(">>>>>>>>>>>>>>>>>>>>>>>> [DeviceServiceManager] - kResumingFromSuspend\n");
    if (mResumeTimer)
        mResumeTimer->invalidate();
    mResumeTimer = mLoop.addTimer(mServices.timings.resumeDelay, 0, [this] {
        QNLogInfo("Resume timer callback fired.  Going to prepare for resume.\n");
        if (mResumeTimer)
            mResumeTimer->invalidate();
        prepareForResume();
    });
}

void DeviceServiceManager::pluginSocketConnected(DeviceClient* client)
{
    QNLogDebug("[DeviceServiceManager::pluginSocketConnected] %s\n", client->name().c_str());
    for (auto& handler : mHandlers) {
        DevicePluginInstance* instance = handler->getInstanceForPath(client->name());
        if (!instance)
            continue;
        // Only the process this daemon started for the instrument may speak for it.
        if (client->verifiedProcessId() == 0 ||
            client->verifiedProcessId() != instance->processIdentifier()) {
            QNLogError(
                "[DeviceServiceManager::pluginSocketConnected] - process %d is not the plug-in started for "
                "%s, not bound\n",
                client->verifiedProcessId(), client->name().c_str());
            // Nor run its commands: a plug-in left by a daemon that was killed still runs
            // until it sees that, and the instrument's commands wait for the next one.
            client->setCommandRoute(DeviceClient::CommandRoute::ThroughDaemon);
            return;
        }
        client->setCommandRoute(DeviceClient::CommandRoute::ThroughDaemon);
        client->setSpeaksForInstrument();
        instance->setConnection(client);
        return;
    }
}

void DeviceServiceManager::clientSocketDisconnected(const std::string& processIdentifier)
{
    QNLogDebug("[DeviceServiceManager::clientSocketDisconnected] - %s\n", processIdentifier.c_str());
    mServices.deviceLocks->holderLeft(processIdentifier);
    for (auto& handler : mHandlers)
        handler->removeClientFromInstances(processIdentifier);
    for (auto& entry : mLostPlugins)
        DevicePluginInstance::DropCommandsOf(entry.second.waiting, processIdentifier);
}

void DeviceServiceManager::pluginSocketDisconnected(const std::string& path, const DeviceClient* client)
{
    QNLogDebug("[DeviceServiceManager::pluginSocketDisconnected] %s\n", path.c_str());
    for (auto& handler : mHandlers) {
        DevicePluginInstance* instance = handler->getInstanceForPath(path);
        if (!instance)
            continue;
        // A connection that was never bound to the instance (or was let go of by the
        // daemon itself) says nothing about its plug-in.
        if (!client || instance->connection() != client)
            return;
        instance->connectionLost();
        return;
    }
}

void DeviceServiceManager::devicePluginHandlerLostPlugin(DevicePluginHandler* handler,
                                                         const std::string& path)
{
    DevicePluginInstance* instance = handler->getInstanceForPath(path);
    if (!instance)
        return;
    std::vector<HeldCommand> unanswered = instance->takeUnansweredCommands();
    std::map<std::string, int> answersToCome = instance->takeAnswersToCome();
    std::vector<HeldCommand> waiting = instance->takeWaitingCommands();
    const bool restart =
        handler->handleHardwarePluginSocketWithHardwarePathDisconnected(mHardwareManager.get(), path);
    if (!restart && unanswered.empty() && waiting.empty())
        return;
    LostPlugin& lost = mLostPlugins[path];
    for (HeldCommand& command : unanswered)
        lost.unanswered.push_back(std::move(command));
    lost.answersToCome.insert(answersToCome.begin(), answersToCome.end());
    for (HeldCommand& command : waiting)
        lost.waiting.push_back(std::move(command));
    if (lost.timer)
        lost.timer->invalidate();
    if (restart)
        QNLogDebug("[DeviceServiceManager::pluginSocketDisconnected] - will try and reboot plugin %s\n",
                   path.c_str());
    // The answers for the lost plug-in wait as long as the restart does: an answer it posted
    // just before it ended is still on its way to this process's center.
    lost.timer = mLoop.addTimer(mServices.timings.restartDelay, 0, [this, path, restart] {
        if (restart) {
            tryToBringCrashedPluginBackUp(path);
            return;
        }
        auto it = mLostPlugins.find(path);
        if (it == mLostPlugins.end())
            return;
        LostPlugin left = std::move(it->second);
        mLostPlugins.erase(it);
        answerLostPlugin(left, false);
    });
}

bool DeviceServiceManager::devicePluginHandlerClientIsConnected(const std::string& processIdentifier) const
{
    return clientIsConnected(processIdentifier);
}

std::optional<std::int64_t>
DeviceServiceManager::devicePluginHandlerClientOwner(const std::string& processIdentifier) const
{
    return mSenders->userOf(processIdentifier);
}

std::vector<int> DeviceServiceManager::unboundPluginProcesses() const
{
    std::vector<int> pids;
    for (const auto& handler : mHandlers)
        handler->collectUnboundProcesses(pids);
    return pids;
}

void DeviceServiceManager::tryToBringCrashedPluginBackUp(const std::string& path)
{
    QNLogDebug("[DeviceServiceManager::tryToBringCrashedPluginBackUp] %s\n", path.c_str());
    LostPlugin lost;
    auto it = mLostPlugins.find(path);
    if (it != mLostPlugins.end()) {
        lost = std::move(it->second);
        mLostPlugins.erase(it);
    }
    QuenraDevice::Held<QNStringRef> pathString(QNStringCreateWithCString(path.c_str()));
    QNHardwareDeviceRef device = QNHardwareManagerGetDeviceWithPath(mHardwareManager.get(), pathString.get());
    if (!device) {
        QNLogDebug("[DeviceServiceManager::tryToBringCrashedPluginBackUp] no plugged in device %s\n",
                   path.c_str());
        mServices.deviceLocks->forget(path);
        answerLostPlugin(lost, false, true);
        return;
    }
    QNLogDebug("[DeviceServiceManager::tryToBringCrashedPluginBackUp] found plugged in device %s\n",
               path.c_str());
    QuenraDevice::Held<QNHardwareDeviceRef> held = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
    didAttach(held.get());
    answerLostPlugin(lost, true);
    // What came meanwhile starts the new plug-in and waits for it.
    DevicePluginHandler* handler = findPluginHandlerForHardware(held.get());
    if (!handler || !handler->getInstanceForPath(path)) {
        answerLostPlugin(lost, false);
        return;
    }
    for (const HeldCommand& command : lost.waiting)
        handler->handleCommand(qndd::ReceivedCommand(command.get()));
}

void DeviceServiceManager::updateHandlersNeedingUnproxy() {}

void DeviceServiceManager::_updateHandlersNeedingUnproxy()
{
    QNLogDebug("[DeviceServiceManager] - _updateHandlersNeedingUnproxy\n");
    sendPoll();
    for (auto& handler : mHandlers)
        handler->updateInstancesNeedingUnproxy();
}

void DeviceServiceManager::devicePluginHandlerFailedToLaunchInstanceForDevice(QNHardwareDeviceRef device)
{
    QNLogInfo(
        "[DeviceServiceManager] - devicePluginHandlerFailedToLaunchInstanceForDevice: name: %s, path: %s\n",
        TakeStringText(QNHardwareDeviceCopyName(device)).c_str(),
        TakeStringText(QNHardwareDeviceCopyPath(device)).c_str());
    QuenraDevice::Held<QNArrayRef> devices(QNHardwareManagerCopyDevices(mHardwareManager.get()));
    const long count = devices ? QNArrayGetCount(devices.get()) : 0;
    for (long i = 0; i < count; ++i)
        if (QNEqual(QNArrayGetValueAtIndex(devices.get(), i), device)) {
            hardwareWasMatched(device);
            return;
        }
}

std::vector<std::string> DeviceServiceManager::copyPluginsDirectories() const
{
    std::vector<std::string> folders;
    for (const std::string& folder : QuenraDevice::Settings::Get().pluginPath()) {
        struct stat info
        {
        };
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // A root daemon reads only folders that no one but root can change.
        if (geteuid() == 0 && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)))) {
            QNLogError(
                "[DeviceServiceManager] - plug-in folder %s is writable by others than root, not loaded\n",
                folder.c_str());
            continue;
        }
        folders.push_back(folder);
    }
    return folders;
}

void DeviceServiceManager::_load()
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    QuenraDevice::Held<QNArrayRef> matching(QNArrayCreate());
    QuenraDevice::Held<QNStringRef> extension(QNStringCreateWithCString("qndevice"));
    for (const std::string& folder : copyPluginsDirectories()) {
        QNLogInfo("[DeviceServiceManager] - Load plugins from %s\n", folder.c_str());
        QuenraDevice::Held<QNStringRef> folderString(QNStringCreateWithCString(folder.c_str()));
        QuenraDevice::Held<QNArrayRef> libraries(
            QNLibraryCreateLibrariesFromDirectory(folderString.get(), extension.get()));
        const long count = libraries ? QNArrayGetCount(libraries.get()) : 0;
        for (long i = 0; i < count; ++i) {
            auto library = static_cast<QNLibraryRef>(QNArrayGetValueAtIndex(libraries.get(), i));
            QNLogInfo("[DeviceServiceManager] - Found plugin %s\n",
                      TakeStringText(QNLibraryCopyFileName(library)).c_str());
            QuenraDevice::Held<QNTypeRef> info(
                QNLibraryCopyPropertyForKey(library, QNConstStringCreateWithCString("QNDevicePluginInfo")));
            auto entries = static_cast<QNArrayRef>(__QNDynamicCastHelper(info.get(), "QNArrayRef"));
            if (!entries) {
                QNLogError("[DeviceServiceManager] - Device does not handle new style device info\n");
                continue;
            }
            for (long e = 0; e < QNArrayGetCount(entries); ++e) {
                auto entry = static_cast<QNDictionaryRef>(
                    __QNDynamicCastHelper(QNArrayGetValueAtIndex(entries, e), "QNDictionaryRef"));
                if (entry)
                    loadPluginAndMatchingArrayWithInfo(library, matching.get(), entry);
            }
        }
    }
    QNHardwareManagerSetDeviceMultipleMatchingCriteria(mHardwareManager.get(), matching.get());
}

void DeviceServiceManager::loadPluginAndMatchingArrayWithInfo(QNLibraryRef library, QNArrayRef matching,
                                                              QNDictionaryRef entry)
{
    QNLogDebug("[DeviceServiceManager::loadPluginAndMatchingArrayWithInfo]\n");
    const std::optional<qndd::PluginEntryInfo> info = qndd::ReadPluginEntryInfo(entry, mUse64BitClass);
    if (!info) {
        QNLogError("[DeviceServiceManager] - Plugin has no device class, cannot load\n");
        return;
    }
    QNLogDebug("[DeviceServiceManager] - Plugin handles %s, VID_%x, PID_%x\n", info->deviceClass->c_str(),
               static_cast<unsigned>(info->vendorId), static_cast<unsigned>(info->productId));
    mHandlers.push_back(std::make_unique<DevicePluginHandler>(this, library, *info, entry, mServices));

    QuenraDevice::Held<QNDictionaryRef> criteria(QNDictionaryCreate());
    QuenraDevice::Held<QNStringRef> deviceClass(QNStringCreateWithCString(info->deviceClass->c_str()));
    QNDictionarySetObjectForKey(criteria.get(), deviceClass.get(), kQNHardwareDeviceClass);
    if (info->hasVendorId) {
        QuenraDevice::Held<QNNumberRef> vendor(QNNumberCreateWithInteger(info->vendorId));
        QNDictionarySetObjectForKey(criteria.get(), vendor.get(), kQNHardwareVendorID);
    }
    if (info->hasProductId) {
        QuenraDevice::Held<QNNumberRef> product(QNNumberCreateWithInteger(info->productId));
        QNDictionarySetObjectForKey(criteria.get(), product.get(), kQNHardwareProductID);
    }
    QNArrayAppendValue(matching, criteria.get());
}
