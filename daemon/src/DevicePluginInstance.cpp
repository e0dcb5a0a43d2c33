/*
 * Runs the daemon-side record of one attached instrument: its proxy device record, its bound
 * plug-in connection, its clients and the instrument's leaving. The constructor builds the proxy
 * from the hardware device, and restoreProxyFields and postDeviceClose set its fields for an
 * attached or a closed instrument. setConnection binds or swaps the retained hub socket, and
 * setProcessIdentifier(0) lets go of the socket, the process and every queued command.
 * connectionLost and removeClient choose by state whether to stop the plug-in, hand it over as
 * lost or post the proxy's status again.
 */
#include "DevicePluginInstance.h"

#include "DevicePluginInstanceParts.h"

#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Utilities.h"

#include <algorithm>

namespace {

using qndd::InstanceState;
using qndd::instance::kNameLimit;
using QuenraDevice::StringText;
using QuenraDevice::TakeStringText;

// Attribute keys are built from a C string at each use and passed on as they are, with no release
// by the caller.
QNStringRef Key(const char* key)
{
    return QNConstStringCreateWithCString(key);
}

// The value's string is held only for the duration of this call, as the device attribute is set.
void SetStringAttribute(QNDeviceRef device, const char* key, const std::string& value)
{
    QuenraDevice::Held<QNStringRef> string(QNStringCreateWithCString(value.c_str()));
    QNDeviceSetAttributeForKey(device, Key(key), string.get());
}

} // namespace

DevicePluginInstance::DevicePluginInstance(QNHardwareDeviceRef device, QNLibraryRef library,
                                           const qndd::PluginEntryInfo& entry, InstanceOwner* owner,
                                           const DaemonServices& services)
    : mHardwareDevice(QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device)),
      mLibrary(QuenraDevice::Held<QNLibraryRef>::Retain(library)), mProxy(QNDeviceCreate()),
      mHandlesDisconnection(entry.handlesDisconnection), mOwner(owner), mEntry(entry), mServices(services),
      mWaits(qndd::instance::Loop, services.timings,
             {[this](qndd::WaitStep step) { waitIsUp(step); }, [this] { processEndSeen(); }})
{
    // The buffer is zeroed and at most 255 bytes are written, so a terminator always remains for
    // the conversion to std::string.
    char sid[256] = {};
    QuenraDevice::CreateUniqueIdentifier(sid, 255);
    mSid = sid;
    // A longer path or name is cut to its first kNameLimit characters, not refused.
    mHardwarePath = TakeStringText(QNHardwareDeviceCopyPath(device)).substr(0, kNameLimit);
    mHardwareName = TakeStringText(QNHardwareDeviceCopyName(device)).substr(0, kNameLimit);

    QNDeviceRef proxy = mProxy.get();
    QNDeviceSetIsProxy(proxy, true);
    QuenraDevice::Held<QNStringRef> name(QNStringCreateWithCString(entry.deviceName.value_or("").c_str()));
    QNDeviceSetName(proxy, name.get());
    // The proxy starts as an attached instrument that is not yet available, and its launch error
    // code is 0 until a launch fails.
    restoreProxyFields();
    QuenraDevice::Held<QNNumberRef> code(QNNumberCreateWithInteger(mLastLaunchErrorCode));
    QNDeviceSetAttributeForKey(proxy, Key("LastLaunchErrorCode"), code.get());
    const std::string deviceClass = TakeStringText(QNHardwareDeviceCopyDeviceClass(device));
    // For a display, the hardware's own name is shown; for other classes, the bundle's display
    // name, or an empty string without one.
    const bool isDisplay = deviceClass == StringText(kQNHardwareDeviceClassDisplay);
    SetStringAttribute(proxy, "DisplayName", isDisplay ? mHardwareName : entry.displayName.value_or(""));
    SetStringAttribute(proxy, "_sid_", mSid);
    // Without a path, the instance is never given a DevicePath attribute.
    if (mHardwarePath.empty()) {
        QNLogError("[DevicePluginInstance] {%p} - hardware path is NULL in constructor\n",
                   static_cast<void*>(this));
        mState = InstanceState::Closed; // never used: the handler does not keep it
        return;
    }
    SetStringAttribute(proxy, "DevicePath", mHardwarePath);
}

DevicePluginInstance::~DevicePluginInstance()
{
    mOwner = nullptr;
    letGoOfDepartureDeadline();
    mWaits.releaseAll(); // the instance goes: its waits before its process
    // setProcessIdentifier(0) disconnects and releases any bound socket and drops the process and
    // the queues, so the setConnection call after it has nothing left to release.
    setProcessIdentifier(0);
    setConnection(nullptr, nullptr);
}

void DevicePluginInstance::restoreProxyFields()
{
    QNDeviceRef proxy = mProxy.get();
    QuenraDevice::Held<QNStringRef> empty(QNStringCreateWithCString(""));
    QNDeviceSetSerialNumber(proxy, empty.get());
    QNDeviceSetCalibrationStatus(proxy, kQNDeviceNotCalibrated);
    QNDeviceSetSoftwareMeasurementAvailable(proxy, false);
    QNDeviceSetConnected(proxy, true);
    QNDeviceSetAvailable(proxy, false);
    QNDeviceSetEnabled(proxy, true);
}

int DevicePluginInstance::unboundProcessIdentifier() const
{
    // Non-zero only while a recorded process still runs and no connection is bound to it: 0 for no
    // process, one that has ended, or one already bound.
    return mProcess && !mConnection && mProcess->isRunning() ? mProcess->pid() : 0;
}

void DevicePluginInstance::setProcessIdentifier(int pid)
{
    QNLogDebug("[DevicePluginInstance::setProcessIdentifier] - %d\n", pid);
    // Only 0 acts: any other pid is just logged, since the process itself is recorded elsewhere.
    if (pid == 0) {
        if (mConnection) {
            QNLogDebug(
                "[DevicePluginInstance::setProcessIdentifier] - calling disconnect on DeviceClient <%p>\n",
                static_cast<void*>(mConnection));
            // mConnection is cleared before disconnect is called, so nothing that disconnect sets
            // off finds a bound socket; the local pointer keeps it for the release.
            Networking::Socket* connection = mConnection;
            mConnection = nullptr;
            mConnectionIdentity = nullptr;
            connection->disconnect();
            connection->release();
        }
        // The three command lists are dropped without answers: hardwareWasDetached answers its
        // waiting and unanswered commands before it calls this.
        mProcess.reset();
        mLaunchReport.reset();
        mPendingCommands.clear();
        mUnanswered.clear();
        mAnswersToCome.clear();
    }
}

void DevicePluginInstance::setConnection(Networking::Socket* client, const ConnectionIdentity* identity)
{
    // The new socket is retained before the old one is released, so binding the socket already
    // bound cannot free it.
    if (client)
        client->retain();
    if (mConnection)
        mConnection->release();
    mConnection = client;
    // An identity is kept only together with a socket: a null client clears both.
    mConnectionIdentity = client ? identity : nullptr;
    // A plug-in that connects during its launch gets what waits for it once the launch is
    // over (launchEnded): one that ends before that is a failed launch.
    if (client && mState == InstanceState::ConnectWait && changeState(InstanceState::Ready))
        forwardPendingCommands();
}

void DevicePluginInstance::connectionLost()
{
    // The socket is let go of first; an instance still attaching is handled as a failed attach,
    // whatever its state.
    setConnection(nullptr, nullptr);
    if (isAttaching()) {
        attachFailed();
        return;
    }
    switch (mState) {
    case InstanceState::Ready:
        // A plug-in that runs on without its connection (the hub dropped it) cannot be
        // reached: it is ended before its instrument gets another.
        if (pluginProcessIsRunning()) {
            QNLogError("[DevicePluginInstance] {%p} - plugin process %d lost its hub connection, ending it\n",
                       static_cast<void*>(this), processIdentifier());
            beginStop(InstanceState::Ending);
            return;
        }
        handOverAsLost(); // may delete this instance: the last thing done here
        return;
    case InstanceState::Settling:
    case InstanceState::LockPoll:
    case InstanceState::Verify:
        // One that ends while it is being launched: the launch's outcome (-1020 and the
        // answers), not a crash.
    case InstanceState::Stopping:
    case InstanceState::Ending:
    case InstanceState::AttachFailed:
        // A plug-in the daemon is stopping: its end is the stop's.
    case InstanceState::Proxy:
    case InstanceState::PreviousWait:
    case InstanceState::ConnectWait:
    case InstanceState::Lost:
    case InstanceState::Closed:
        return;
    }
}

void DevicePluginInstance::removeClient(const std::string& processIdentifier)
{
    // An unknown sender changes nothing; when a sender is listed twice, only its first entry goes.
    auto it = std::find(mClients.begin(), mClients.end(), processIdentifier);
    if (it == mClients.end())
        return;
    QNLogDebug("[DevicePluginInstance] {%p} - removing connected client %s for device {%s}\n",
               static_cast<void*>(this), processIdentifier.c_str(), mHardwarePath.c_str());
    mClients.erase(it);
    dropCommandsOf(processIdentifier);
    // While any client remains, the plug-in and its state are left as they are.
    if (!mClients.empty())
        return;
    QNLogDebug(
        "[DevicePluginInstance] {%p} - connected clients is empty, need to shut down instance for device "
        "{%s}\n",
        static_cast<void*>(this), mHardwarePath.c_str());
    if (mProcess) {
        beginStop(InstanceState::Stopping); // the proxy comes back once the process has ended (stopEnded)
        return;
    }
    // A launch that waits for the previous plug-in is given up: nobody waits for it now.
    if (mState == InstanceState::PreviousWait) {
        answerWaitingCommands("the instrument's plug-in was stopped");
        enterProxy(ProxyNotice::Status); // refused: it waits on, with nothing to launch for
        return;
    }
    // Still plugged in: the instrument is a proxy again, connected.
    restoreProxyFields();
    postDeviceStatus();
}

bool DevicePluginInstance::hasClient(const std::string& processIdentifier) const
{
    return std::find(mClients.begin(), mClients.end(), processIdentifier) != mClients.end();
}

void DevicePluginInstance::postDeviceStatus()
{
    QNLogDebug(
        "[DevicePluginInstance::postDeviceStatus] {%p} - posting status for device %s with last launch error "
        "code %d\n",
        static_cast<void*>(this), mHardwarePath.c_str(), mLastLaunchErrorCode);
    // The code is stored on the proxy again before each post, so every status carries the latest
    // launch error code.
    QuenraDevice::Held<QNNumberRef> code(QNNumberCreateWithInteger(mLastLaunchErrorCode));
    QNDeviceSetAttributeForKey(mProxy.get(), Key("LastLaunchErrorCode"), code.get());
    QNDevicePostStatus(mProxy.get());
}

void DevicePluginInstance::sendStatusIfProxy()
{
    // A plug-in that is starting or stopping gets no poll (commands reach it only when it is
    // ready), so the proxy answers for its instrument meanwhile: a client looking for the
    // instrument during a launch still finds it.
    if (isReady())
        return;
    QNLogDebug("[DevicePluginInstance::sendStatusIfProxy] {%p} %s\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    postDeviceStatus();
}

void DevicePluginInstance::postDeviceClose()
{
    QNLogDebug("[DevicePluginInstance] {%p} - posting close for device %s\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    QNDeviceRef proxy = mProxy.get();
    // These are the same fields restoreProxyFields sets, except Connected, which is false here,
    // before the close is posted.
    QuenraDevice::Held<QNStringRef> empty(QNStringCreateWithCString(""));
    QNDeviceSetSerialNumber(proxy, empty.get());
    QNDeviceSetCalibrationStatus(proxy, kQNDeviceNotCalibrated);
    QNDeviceSetSoftwareMeasurementAvailable(proxy, false);
    QNDeviceSetConnected(proxy, false);
    QNDeviceSetAvailable(proxy, false);
    QNDeviceSetEnabled(proxy, true);
    QNDevicePostClose(proxy);
}

void DevicePluginInstance::hardwareWasDetached()
{
    QNLogDebug("[DevicePluginInstance::hardwareWasDetached] {%p} - posting close for device %s\n",
               static_cast<void*>(this), mHardwarePath.c_str());
    // Commands still waiting for a plug-in are answered first, then those the plug-in took and
    // never answered, each with the departure answer.
    answerWaitingCommands(QuenraDevice::kDepartedMessage, QuenraDevice::kDepartedCode);
    for (const HeldCommand& command : takeUnansweredCommands())
        respondDeparted(command.get());
    // When the table refuses the change to Closed, the process and its connection are kept and no
    // close is posted.
    if (!changeState(InstanceState::Closed))
        return;
    setProcessIdentifier(0);
    postDeviceClose();
}

void DevicePluginInstance::hardwareCameBack(QNHardwareDeviceRef device)
{
    updateHardwareDevice(device);
}

void DevicePluginInstance::updateHardwareDevice(QNHardwareDeviceRef device)
{
    // Only the held device changes: the path and name taken in the constructor stay as they were.
    mHardwareDevice = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
}

void DevicePluginInstance::getInstanceHardwarePath(std::string& path) const
{
    QNStringRef copy = QNHardwareDeviceCopyPath(mHardwareDevice.get());
    // With no path to copy, `path` keeps what the caller passed in.
    if (copy)
        path = TakeStringText(copy);
}

void DevicePluginInstance::showConnectNotification()
{
    // Both notices appear only when the services provide showNotice; otherwise connecting and
    // disconnecting stay silent.
    if (mServices.showNotice)
        mServices.showNotice({"Quenra Device Service", mHardwareName, "Device Connected"});
}

void DevicePluginInstance::showDisconnectNotification()
{
    if (mServices.showNotice)
        mServices.showNotice({"Quenra Device Service", mHardwareName, "Device Disconnected"});
}
