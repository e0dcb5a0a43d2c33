#pragma once

// One supported-device entry of a plug-in bundle: decides which hardware is its own,
// keeps the instances of that hardware and fans commands, status requests, departures
// and shutdowns out to them.

#include "DaemonServices.h"
#include "DevicePluginInstance.h"
#include "PluginEntryInfo.h"
#include "QuenraDevice/Held.h"
#include "ReceivedCommand.h"

#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/QNLibrary.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace QuenraDevice {
struct ServedInstrument;
}

class DevicePluginHandler;

class IDevicePluginHandler
{
public:
    virtual void devicePluginHandlerFailedToLaunchInstanceForDevice(QNHardwareDeviceRef device) = 0;
    // The plug-in of the instance at `path` was lost (it ended, or was ended after losing its
    // connection or its instrument): what it left is answered or waits for the next one.
    virtual void devicePluginHandlerLostPlugin(DevicePluginHandler* handler, const std::string& path)
    {
        (void)handler;
        (void)path;
    }
    // Whether a live hub connection goes by that process identifier.
    virtual bool devicePluginHandlerClientIsConnected(const std::string& processIdentifier) const
    {
        (void)processIdentifier;
        return true;
    }
    // The owner of that connection (a local uid, a remote identity, -1 when unknown); none
    // when no live connection goes by it.
    virtual std::optional<std::int64_t>
    devicePluginHandlerClientOwner(const std::string& processIdentifier) const
    {
        (void)processIdentifier;
        return std::int64_t(-1);
    }
    virtual ~IDevicePluginHandler() = default;
};

class DevicePluginHandler : public InstanceOwner
{
public:
    DevicePluginHandler(IDevicePluginHandler* owner, QNLibraryRef library, const qndd::PluginEntryInfo& info,
                        QNDictionaryRef entry, const DaemonServices& services);
    virtual ~DevicePluginHandler();
    DevicePluginHandler(const DevicePluginHandler&) = delete;
    DevicePluginHandler& operator=(const DevicePluginHandler&) = delete;

    bool canHandleHardware(QNHardwareDeviceRef device) const;
    bool handleHardwareAttached(QNHardwareDeviceRef device);
    void handleHardwareDetached(QNHardwareDeviceRef device);
    void handleCommand(const qndd::ReceivedCommand& command);
    void makeProxyInstancesSendStatus();
    DevicePluginInstance* getInstanceForPath(const std::string& path);
    // Appends the paths of its instances that go by `name`: the bundle's name for them, or
    // the name a running plug-in's record at `recordPaths` gives.
    void collectPathsNamed(const std::string& name, const std::vector<std::string>& recordPaths,
                           std::vector<std::string>& paths);
    // Appends the instruments of its instances that have a path, each with the bundle's name
    // and the name a running plug-in's record gives it (`recordNames`, by path), and who posts
    // its status: its plug-in once that is ready, the daemon until then.
    void collectServed(const std::map<std::string, std::string>& recordNames,
                       std::vector<QuenraDevice::ServedInstrument>& served);
    // Whether `pid` is one of its instances' plug-in processes.
    bool runsPluginProcess(int pid);
    // A child `pid` was reaped with `waitStatus`: the instance whose plug-in it was keeps it.
    void pluginProcessReaped(int pid, int waitStatus);
    // Whether an instance takes commands for `path`: its hardware path, whatever its case.
    bool takesCommandsFor(const std::string& path);
    DevicePluginInstance* getInstanceForHardware(QNHardwareDeviceRef device);
    void killAllHardwareNow();
    void instanceWasSomehowRemovedSoDeleteIt(DevicePluginInstance* instance);
    bool handleHardwarePluginSocketWithHardwarePathDisconnected(QNHardwareManagerRef manager,
                                                                const std::string& path);
    void removeClientFromInstances(const std::string& processIdentifier);
    void updateInstancesNeedingUnproxy();
    // A response went over the hub: no instance waits for it any longer.
    void noteResponse(const std::string& commandKey, int code);
    void noteStatus(const std::string& path);
    // The plug-in processes started and not bound to a connection yet.
    void collectUnboundProcesses(std::vector<int>& pids);
    void instancePluginWasLost(DevicePluginInstance* instance) override;
    bool clientIsConnected(const std::string& processIdentifier) const override;
    std::optional<std::int64_t> clientOwner(const std::string& processIdentifier) const override;
    DevicePluginInstance* createAndStoreGhostPluginInstanceForHardware(QNHardwareDeviceRef device);
    bool verifyDeviceHandlesItsOwnConnection(QNHardwareDeviceRef device);
    std::size_t numberOfInstances();

    const qndd::PluginEntryInfo& info() const { return mInfo; }
    std::string pluginFileName() const;
    std::string deviceName() const { return mInfo.deviceName.value_or(""); }

private:
    QuenraDevice::Held<QNDictionaryRef> mEntry;
    qndd::PluginEntryInfo mInfo;
    QuenraDevice::Held<QNLibraryRef> mLibrary;
    std::recursive_mutex mMutex; // the instance list
    std::vector<std::unique_ptr<DevicePluginInstance>> mInstances;
    IDevicePluginHandler* mOwner;
    const DaemonServices& mServices;
};
