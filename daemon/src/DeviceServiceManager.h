#pragma once

// The heart of the server-mode daemon: loads the plug-in handlers, watches USB for their
// hardware, turns arrivals, removals, commands, lost plug-ins, sleep, wake and SIGTERM
// into calls on the handlers.

#include "DaemonServices.h"
#include "DepartedPaths.h"
#include "DevicePluginHandler.h"
#include "LostPlugin.h"
#include "QuenraDevice/Held.h"
#include "QuenraDevice/LogLimiter.h"
#include "SenderDirectory.h"
#include "ServiceManagerBase.h"

#include "QuenraDevice/PowerEvents.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/ServiceAdvertiser.h"
#include "qndd/PowerNotificationWatcher.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class DeviceServiceManager : public ServiceManagerBase, public IDevicePluginHandler
{
public:
    // Its life (DeviceServiceManager.cpp).
    // `advertiser` and `power` null: Avahi on the hub's port and logind.
    DeviceServiceManager(QuenraDevice::RunLoop& loop, DaemonServices services, int hubPort,
                         std::unique_ptr<QuenraDevice::ServiceAdvertiser> advertiser = nullptr,
                         std::unique_ptr<QuenraDevice::PowerEvents> power = nullptr);
    ~DeviceServiceManager() override;

    void start() override;
    void stop() override;
    void prepareForSuspend();
    void prepareForResume();
    static void __powerNotificationCallback(PowerNotificationEvent event, void* context);
    void powerNotificationCallback(PowerNotificationEvent event);
    void installRunLoopSignalHandler();
    void updateHandlersNeedingUnproxy() override;
    void _updateHandlersNeedingUnproxy();

    // Command routing (DeviceServiceManagerCommands.cpp).
    // A command's header, before its body is decoded: true when it is decoded and handled.
    static bool _receivedCommandHeader(void* context, QNDeviceCommandRef header);
    bool receivedCommandHeader(QNDeviceCommandRef header);
    static void _receivedCommand(void* context, QNDeviceCommandRef command);
    void receivedCommand(QNDeviceCommandRef command);
    // Every response relayed: what it answers no longer waits.
    static void _receivedResponse(void* context, QNDeviceCommandResponseRef response);
    void receivedResponse(QNDeviceCommandResponseRef response);
    static void _receivedDevice(void* context, QNDeviceRef device, int event);
    void receivedStatus(QNDeviceRef device);
    static void _receivedUnreadableCommand(void* context, QNDeviceCommandRef command, QNStringRef problem);
    void receivedUnreadableCommand(QNDeviceCommandRef command, QNStringRef problem);

    // Instruments arriving and leaving (DeviceServiceManagerHardware.cpp).
    static void __hardwareManagerMatchCallback(QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                                               const void* context);
    static void __hardwareManagerRemovalCallback(QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                                                 const void* context);
    void hardwareWasMatched(QNHardwareDeviceRef device);
    void hardwareWasRemoved(QNHardwareDeviceRef device);
    void didAttach(QNHardwareDeviceRef device);
    void didDetach(QNHardwareDeviceRef device);
    DevicePluginHandler* findPluginHandlerForHardware(QNHardwareDeviceRef device);
    void devicePluginHandlerFailedToLaunchInstanceForDevice(QNHardwareDeviceRef device) override;

    // Plug-in connections, clients that leave, lost plug-ins (DeviceServiceManagerPlugins.cpp).
    void pluginSocketConnected(Networking::Socket* connection, ConnectionIdentity& identity) override;
    void pluginSocketDisconnected(const std::string& path, const Networking::Socket* connection) override;
    void clientSocketDisconnected(const std::string& processIdentifier) override;
    void tryToBringCrashedPluginBackUp(const std::string& path);
    // (Re)starts the wait of the lost plug-in at `path`: its restart, or once its unit has
    // left, only the grace for an answer on its way.
    void armLostPluginTimer(const std::string& path);
    void devicePluginHandlerLostPlugin(DevicePluginHandler* handler, const std::string& path) override;
    bool devicePluginHandlerClientIsConnected(const std::string& processIdentifier) const override;
    std::optional<std::int64_t>
    devicePluginHandlerClientOwner(const std::string& processIdentifier) const override;
    std::vector<int> unboundPluginProcesses() const override;
    bool pluginOwesAnswer(const ConnectionIdentity& plugin, const std::string& commandKey) override;
    void setClientLookup(ClientLookup lookup) override { mSenders->setLookup(std::move(lookup)); }
    bool clientIsConnected(const std::string& processIdentifier) const
    {
        return mSenders->isConnected(processIdentifier);
    }

    // Plug-in discovery (DeviceServiceManagerLoad.cpp).
    std::vector<std::string> copyPluginsDirectories() const;
    void _load();
    void loadPluginAndMatchingArrayWithInfo(QNLibraryRef library, QNArrayRef matching, QNDictionaryRef entry);

    const std::vector<std::unique_ptr<DevicePluginHandler>>& handlers() const { return mHandlers; }

private:
    using HeldCommand = DevicePluginInstance::HeldCommand;

    // DeviceServiceManager.cpp
    void sendPoll();
    void reapChildren();

    // DeviceServiceManagerCommands.cpp
    // Where a command that names its instrument by name alone goes: `path`, the one instrument
    // of this daemon with the name; else, when `refusal` is not empty, nowhere, its sender
    // told why; else on, as a command for no instrument in particular.
    struct NameRoute
    {
        std::string path;
        std::string refusal;
    };
    NameRoute routeOfName(const qndd::ReceivedCommand& received);
    std::vector<std::string> pathsNamed(const std::string& name);
    std::vector<std::string> restartingPaths();
    bool knowsInstrumentAt(const std::string& path);
    bool knowsInstrumentNamed(const std::string& name);
    void answerUnknownInstrument(const qndd::ReceivedCommand& received);
    bool answerNamingNoInstrument(const qndd::ReceivedCommand& received, const std::string& unreadable = {});
    void answerAtOnce(const qndd::ReceivedCommand& received, const std::string& why);
    void answerPoll(QNDeviceCommandRef command, std::size_t answering);
    bool answerable(const qndd::ReceivedCommand& received) const;
    bool sentBySystem(int sender) const;

    // DeviceServiceManagerHardware.cpp
    bool attachFromBus(const std::string& path);
    static bool UnitOnTheBus(const std::string& path);

    QuenraDevice::RunLoop& mLoop;
    DaemonServices mServices;
    std::unique_ptr<QuenraDevice::ServiceAdvertiser> mAdvertiser;
    QuenraDevice::Held<QNHardwareManagerRef> mHardwareManager;
    std::vector<std::unique_ptr<DevicePluginHandler>> mHandlers;
    std::unique_ptr<PowerNotificationWatcher> mPowerWatcher;
    bool mUse64BitClass;
    bool mAdvertise;
    bool mObserving = false;
    std::shared_ptr<QuenraDevice::RunLoopSource> mTermSource;
    std::shared_ptr<QuenraDevice::RunLoopSource> mChildSource;
    std::shared_ptr<QuenraDevice::RunLoopTimer> mResumeTimer;
    std::map<std::string, LostPlugin> mLostPlugins; // by hardware path
    // Device-server connections no instrument of this daemon is bound to (a plug-in left by a
    // daemon that was killed, another program serving devices): while there are any, the
    // daemon cannot say how many instruments answer a poll.
    std::set<const Networking::Socket*> mForeignServers;
    DepartedPaths mDepartedPaths{&DeviceServiceManager::UnitOnTheBus};
    // The commands the daemon answers at once itself: a few lines per interval, the rest counted
    // (one client's stream of such commands would otherwise be a line each).
    QuenraDevice::LogLimiter mRefusalLog{"[DeviceServiceManager] commands answered at once"};
    // Whose each sender is: every per-user limit (the instances', the locks') asks here.
    std::shared_ptr<SenderDirectory> mSenders = std::make_shared<SenderDirectory>();
};
