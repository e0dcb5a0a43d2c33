// DeviceServiceManager and the plug-in processes: their hub connections bound to their
// instances, the clients that leave, and a lost plug-in's commands kept until its
// instrument is attached again (or answered when it is not).

#include "DeviceServiceManager.h"

#include "ConnectionIdentity.h"
#include "DeviceLocks.h"
#include "ReceivedCommand.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"

#include <algorithm>

void DeviceServiceManager::pluginSocketConnected(Networking::Socket* connection, ConnectionIdentity& client)
{
    QNLogDebug("[DeviceServiceManager::pluginSocketConnected] %s\n", client.name().c_str());
    // Until it is bound to an instrument of this daemon, it may answer polls for instruments
    // the daemon does not count.
    mForeignServers.insert(connection);
    for (auto& handler : mHandlers) {
        DevicePluginInstance* instance = handler->getInstanceForPath(client.name());
        if (!instance)
            continue;
        // Only the process this daemon started for the instrument may speak for it.
        if (client.verifiedProcessId() == 0 || client.verifiedProcessId() != instance->processIdentifier()) {
            QNLogError(
                "[DeviceServiceManager::pluginSocketConnected] - process %d is not the plug-in started for "
                "%s, not bound\n",
                client.verifiedProcessId(), client.name().c_str());
            // Nor run its commands: a plug-in left by a daemon that was killed still runs
            // until it sees that, and the instrument's commands wait for the next one.
            client.setCommandRoute(ConnectionIdentity::CommandRoute::ThroughDaemon);
            return;
        }
        client.setCommandRoute(ConnectionIdentity::CommandRoute::ThroughDaemon);
        // Nor one that another process of its user could hold: it would serve that process.
        // Bound here only, and handed commands only once bound.
        const std::string reach = instance->whyPluginIsWithinReach();
        if (!reach.empty()) {
            // One that ended already (it could not serve its unit, say) is nobody's to hold:
            // not bound, its end is answered with its own reason, as any plug-in's is.
            if (!instance->pluginProcessIsRunning()) {
                QNLogInfo("[DeviceServiceManager::pluginSocketConnected] - the plug-in for %s ended before "
                          "it was bound\n",
                          client.name().c_str());
                return;
            }
            instance->refusePlugin(reach);
            return;
        }
        client.setSpeaksForInstrument();
        instance->setConnection(connection, &client);
        mForeignServers.erase(connection);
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

void DeviceServiceManager::pluginSocketDisconnected(const std::string& path, const Networking::Socket* client)
{
    QNLogDebug("[DeviceServiceManager::pluginSocketDisconnected] %s\n", path.c_str());
    mForeignServers.erase(client);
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
    // Its unit left before it ended (the removal came first): what waited for it waits for no
    // plug-in, as when the removal comes after (didDetach).
    if (mDepartedPaths.departed(path)) {
        std::vector<HeldCommand> departed;
        departed.swap(lost.waiting);
        for (const HeldCommand& command : departed)
            DevicePluginInstance::respondDeparted(command.get());
    }
    lost.restart = restart;
    lost.name = handler->deviceName();
    if (restart)
        QNLogDebug("[DeviceServiceManager::pluginSocketDisconnected] - will try and reboot plugin %s\n",
                   path.c_str());
    armLostPluginTimer(path);
}

void DeviceServiceManager::armLostPluginTimer(const std::string& path)
{
    auto it = mLostPlugins.find(path);
    if (it == mLostPlugins.end())
        return;
    LostPlugin& lost = it->second;
    if (lost.timer)
        lost.timer->invalidate();
    // The answers for the lost plug-in wait as long as the restart does: an answer it posted
    // just before it ended is still on its way to this process's center. Once its unit has
    // left no restart is worth waiting for, only that answer's way through the hub.
    const double delay = mDepartedPaths.departed(path)
                             ? std::min(mServices.timings.restartDelay, LostPlugin::kAnswerGraceSeconds)
                             : mServices.timings.restartDelay;
    const bool restart = lost.restart;
    lost.timer = mLoop.addTimer(delay, 0, [this, path, restart] {
        if (restart) {
            tryToBringCrashedPluginBackUp(path);
            return;
        }
        auto left = mLostPlugins.find(path);
        if (left == mLostPlugins.end())
            return;
        LostPlugin lostPlugin = std::move(left->second);
        mLostPlugins.erase(left);
        lostPlugin.answer(false, mDepartedPaths.departed(path));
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

bool DeviceServiceManager::pluginOwesAnswer(const ConnectionIdentity& plugin, const std::string& commandKey)
{
    for (auto& handler : mHandlers)
        if (DevicePluginInstance* instance = handler->getInstanceForPath(plugin.name()))
            return instance->connectionIdentity() == &plugin && instance->owesAnswer(commandKey);
    return false;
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
        lost.answer(false, true);
        return;
    }
    QNLogDebug("[DeviceServiceManager::tryToBringCrashedPluginBackUp] found plugged in device %s\n",
               path.c_str());
    QuenraDevice::Held<QNHardwareDeviceRef> held = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
    didAttach(held.get());
    lost.answer(true);
    // What came meanwhile starts the new plug-in and waits for it.
    DevicePluginHandler* handler = findPluginHandlerForHardware(held.get());
    if (!handler || !handler->getInstanceForPath(path)) {
        lost.answer(false);
        return;
    }
    for (const HeldCommand& command : lost.waiting)
        handler->handleCommand(qndd::ReceivedCommand(command.get()));
}
