#pragma once

// One attached instrument in the daemon: its proxy device record until its plug-in
// process runs, the launch of that process on the first command, the processes that
// use it, and the connect and disconnect notices.

#include "DaemonServices.h"
#include "PluginEntryInfo.h"
#include "PluginProcess.h"
#include "QuenraDevice/Held.h"
#include "QuenraDevice/LaunchCodes.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/RunLoop.h"

#include <memory>
#include <string>
#include <vector>

class DeviceClient;
class DevicePluginHandler;

class DevicePluginInstance
{
public:
    static constexpr int kLaunchErrorForkFailed = QuenraDevice::kLaunchErrorFailed;
    static constexpr int kLaunchErrorNotRunning = QuenraDevice::kLaunchErrorNotRunning;
    static constexpr int kLaunchFailedResponseCode = 23;

    DevicePluginInstance(QNHardwareDeviceRef device, QNLibraryRef library, const qndd::PluginEntryInfo& entry,
                         DevicePluginHandler* handler, const DaemonServices& services);
    ~DevicePluginInstance();
    DevicePluginInstance(const DevicePluginInstance&) = delete;
    DevicePluginInstance& operator=(const DevicePluginInstance&) = delete;

    void processCommandIfNeeded(QNDeviceCommandRef command);
    bool launchWithCommand(QNDeviceCommandRef command);
    void postDeviceStatus();
    void sendStatusIfProxy();
    void postDeviceClose();
    void hardwareWasDetached();
    void forceShutDownOfPluginInstance();
    void removeClient(const std::string& processIdentifier);
    bool hasClient(const std::string& processIdentifier) const;
    void setProcessIdentifier(int pid);
    void setConnection(DeviceClient* client);
    void updateHardwareDevice(QNHardwareDeviceRef device);
    bool isInstanceForHardware(QNHardwareDeviceRef device) const;
    void getInstanceHardwarePath(std::string& path) const;
    void unproxyIfNeeded();
    bool getBonjourInfo(std::string& info) const;
    void showConnectNotification();
    void showDisconnectNotification();

    bool isValid() const { return mValid; }
    bool handlesDisconnection() const { return mHandlesDisconnection; }
    // The plug-in process, as recorded (0: none).
    int processIdentifier() const { return mProcess ? mProcess->pid() : 0; }
    bool pluginProcessIsRunning() const { return mProcess && mProcess->isRunning(); }
    const DeviceClient* connection() const { return mConnection; }
    const std::string& hardwarePath() const { return mHardwarePath; }
    const std::string& hardwareName() const { return mHardwareName; }
    int lastLaunchErrorCode() const { return mLastLaunchErrorCode; }
    QNDeviceRef proxyDevice() const { return mProxy.get(); }

private:
    void respondToCommand(QNDeviceCommandRef command, int code);
    void forwardPendingCommand();
    void restoreProxyFields();
    void pluginProcessEnded();

    std::string mHardwarePath; // at most 1023 characters
    std::string mHardwareName; // at most 1023 characters
    std::string mSid;
    QuenraDevice::Held<QNHardwareDeviceRef> mHardwareDevice;
    std::unique_ptr<qndd::PluginProcess> mProcess;
    QuenraDevice::Held<QNLibraryRef> mLibrary;
    QuenraDevice::Held<QNDeviceRef> mProxy;
    std::vector<std::string> mClients;
    bool mHandlesDisconnection;
    DevicePluginHandler* mHandler; // not owned
    bool mValid = false;
    int mLastLaunchErrorCode = 0;
    DeviceClient* mConnection = nullptr; // retained
    qndd::PluginEntryInfo mEntry;
    const DaemonServices& mServices;
    // The command that started the plug-in, forwarded once the plug-in has connected.
    QuenraDevice::Held<QNDeviceCommandRef> mPendingCommand;
    std::shared_ptr<QuenraDevice::RunLoopTimer> mPendingTimer;
    std::shared_ptr<QuenraDevice::RunLoopSource> mExitSource; // the plug-in process's end
};
