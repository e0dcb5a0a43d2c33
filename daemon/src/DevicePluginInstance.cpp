#include "DevicePluginInstance.h"

#include "DeviceClient.h"
#include "DevicePluginHandler.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"
#include "qnd/common/GlobalLock.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace {

constexpr std::size_t kNameLimit = 1023;
constexpr std::size_t kPathLimit = 4095;
constexpr const char* kUnproxy = "__Unproxy__";

std::string Text(QNStringRef string)
{
    const char* text = string ? QNStringGetCString(string) : nullptr;
    return text ? text : "";
}

std::string TakeText(QNStringRef string)
{
    std::string text = Text(string);
    if (string)
        QNRelease(string);
    return text;
}

QNStringRef Key(const char* key)
{
    return QNConstStringCreateWithCString(key);
}

void SetStringAttribute(QNDeviceRef device, const char* key, const std::string& value)
{
    QuenraDevice::Held<QNStringRef> string(QNStringCreateWithCString(value.c_str()));
    QNDeviceSetAttributeForKey(device, Key(key), string.get());
}

void Sleep(double seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void MakeFolder(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty())
            ::mkdir(part.c_str(), 0755);
        if (slash == std::string::npos)
            break;
    }
}

// Waits until the lock file at `path` can be locked, the child ends, or the deadline
// passes: a plug-in holds its instrument's lock while it attaches.
void WaitForLock(const std::string& path, const qndd::PluginProcess& process, double seconds)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && process.isRunning() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// The log file name a process with that name writes ("/" and controls made safe).
std::string LogFileName(const std::string& name)
{
    std::string safe;
    for (char c : name)
        safe += (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
    return (safe.empty() ? std::string("qnd") : safe) + ".log";
}

} // namespace

DevicePluginInstance::DevicePluginInstance(QNHardwareDeviceRef device, QNLibraryRef library,
                                           const qndd::PluginEntryInfo& entry, DevicePluginHandler* handler,
                                           const DaemonServices& services)
    : mHardwareDevice(QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device)),
      mLibrary(QuenraDevice::Held<QNLibraryRef>::Retain(library)), mProxy(QNDeviceCreate()),
      mHandlesDisconnection(entry.handlesDisconnection), mHandler(handler), mEntry(entry), mServices(services)
{
    char sid[256] = {};
    QuenraDevice::CreateUniqueIdentifier(sid, 255);
    mSid = sid;
    mHardwarePath = TakeText(QNHardwareDeviceCopyPath(device)).substr(0, kNameLimit);
    mHardwareName = TakeText(QNHardwareDeviceCopyName(device)).substr(0, kNameLimit);

    QNDeviceRef proxy = mProxy.get();
    QNDeviceSetIsProxy(proxy, true);
    QuenraDevice::Held<QNStringRef> name(QNStringCreateWithCString(entry.deviceName.value_or("").c_str()));
    QNDeviceSetName(proxy, name.get());
    restoreProxyFields();
    QuenraDevice::Held<QNNumberRef> code(QNNumberCreateWithInteger(mLastLaunchErrorCode));
    QNDeviceSetAttributeForKey(proxy, Key("LastLaunchErrorCode"), code.get());
    const std::string deviceClass = TakeText(QNHardwareDeviceCopyDeviceClass(device));
    const bool isDisplay = deviceClass == Text(kQNHardwareDeviceClassDisplay);
    SetStringAttribute(proxy, "DisplayName", isDisplay ? mHardwareName : entry.displayName.value_or(""));
    SetStringAttribute(proxy, "_sid_", mSid);
    if (mHardwarePath.empty()) {
        QNLogError("[DevicePluginInstance] {%p} - hardware path is NULL in constructor\n",
                   static_cast<void*>(this));
        return;
    }
    SetStringAttribute(proxy, "DevicePath", mHardwarePath);
    mValid = true;
}

DevicePluginInstance::~DevicePluginInstance()
{
    mHandler = nullptr;
    if (mPendingTimer)
        mPendingTimer->invalidate();
    setProcessIdentifier(0);
    setConnection(nullptr);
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

void DevicePluginInstance::processCommandIfNeeded(QNDeviceCommandRef command)
{
    const std::string name = Text(QNDeviceCommandGetCommandName(command));
    QNReceiptRef receipt = QNDeviceCommandGetReceipt(command);
    const char* identifierText = receipt ? QNReceiptGetProcessIdentifier(receipt) : nullptr;
    const std::string identifier = identifierText ? identifierText : "";
    // The center has checked that the identifier is the sender's own (the hub verified its
    // process), so the system's own processes are told apart by process, not by name.
    const int sender = QNProcessIdentifierGetProcessID(identifierText);
    const bool fromSystem =
        sender != 0 && (sender == static_cast<int>(getpid()) || sender == processIdentifier());

    if (name == "poll") {
        if (!mProcess)
            postDeviceStatus();
        return;
    }
    if (name == "__PROXY__" || Text(QNDeviceCommandGetDevicePath(command)) != mHardwarePath)
        return;

    QNLogDebug("[DevicePluginInstance] {%p} - '%s' cmd came in from %s\n", static_cast<void*>(this),
               name.c_str(), identifier.c_str());
    if (!identifier.empty() && !fromSystem && !hasClient(identifier))
        mClients.push_back(identifier);

    if (mProcess)
        return;
    QNLogDebug("[DevicePluginInstance] {%p} - Need to launch instance {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    if (launchWithCommand(command)) {
        QNLogDebug("[DevicePluginInstance] {%p} - plugin launched ok {%s}\n", static_cast<void*>(this),
                   mHardwarePath.c_str());
        return;
    }
    QNLogError("[DevicePluginInstance] {%p}  - failed to launch {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    postDeviceStatus();
    if (name != kUnproxy) {
        QNLogInfo("[DevicePluginInstance] {%p} - responding to failed plugin launch with error response\n",
                  static_cast<void*>(this));
        respondToCommand(command, kLaunchFailedResponseCode);
    }
}

void DevicePluginInstance::respondToCommand(QNDeviceCommandRef command, int code)
{
    QuenraDevice::Held<QNDeviceCommandResponseRef> response(QNDeviceCommandResponseCreate(command));
    QNDeviceCommandResponseSetCode(response.get(), code);
    QNDeviceCommandResponsePost(response.get());
}

bool DevicePluginInstance::launchWithCommand(QNDeviceCommandRef command)
{
    QNLogDebug("[DevicePluginInstance] {%p} - launchWithCommand {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    const bool unproxy = command && Text(QNDeviceCommandGetCommandName(command)) == kUnproxy;

    // Everything the child needs is settled here, before the fork.
    QNLogDebug("Getting info about logged in user in order to run plug-in for device %s\n",
               mHardwarePath.c_str());
    qndd::PluginLaunchRequest request;
    QuenraDevice::ConsoleUser user;
    const bool asRoot = geteuid() == 0;
    std::string whyNone;
    std::optional<QuenraDevice::ConsoleUser> console =
        mServices.consoleUsers ? mServices.consoleUsers->copyConsoleUser(&whyNone) : std::nullopt;
    if (console) {
        user = *console;
    } else if (asRoot) {
        QNLogError("Failed to get logged in user, will not run plugin for device %s (%s)\n",
                   mHardwarePath.c_str(), whyNone.c_str());
        mLastLaunchErrorCode = kLaunchErrorForkFailed;
        return false;
    } else if (QuenraDevice::LookUpUserById(geteuid(), user)) {
        // A daemon that is not root cannot change user: the plug-in runs as the daemon's user.
        user.environment = QuenraDevice::MakeSessionEnvironment(user, nullptr, "/run/user");
    }
    if (asRoot) {
        QNLogDebug("Try to run plugin as uid: %d, gid: %d\n", static_cast<int>(user.uid),
                   static_cast<int>(user.gid));
        request.changeUser = true;
        request.uid = user.uid;
        request.gid = user.gid;
        int count = 64;
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            getgrouplist(user.name.c_str(), user.gid, groups.data(), &count);
        }
        groups.resize(static_cast<std::size_t>(std::max(count, 0)));
        if (groups.empty())
            groups.push_back(user.gid);
        request.groups = groups;
    } else if (console && console->uid != geteuid()) {
        QNLogWarning(
            "[DevicePluginInstance] {%p} - not root: the plug-in runs as uid %d, not as the console user\n",
            static_cast<void*>(this), static_cast<int>(geteuid()));
    }

    request.environment = user.environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, "QND_", 4) == 0)
            request.environment.emplace_back(*entry);

    const std::string bundlePath = TakeText(QNLibraryCopyPath(mLibrary.get())).substr(0, kPathLimit);
    const std::string bundleName = TakeText(QNLibraryCopyFileName(mLibrary.get()));
    request.executable = mServices.executable;
    request.arguments = {mHardwareName.substr(0, kNameLimit), "-plugin", bundlePath, "-device",
                         mHardwarePath.substr(0, kPathLimit), "-sid",    mSid};

    // The lock files the plug-in opens (it may not create files in the lock folder), and
    // its log files, which belong to its user.
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    MakeFolder(settings.lockDir());
    std::string instrumentLock;
    std::string familyLock;
    qn::GlobalLock::EncodeMutexNameForPlatform(mHardwarePath, instrumentLock);
    qn::GlobalLock::EncodeMutexNameForPlatform(qndd::FamilyLockName(mEntry), familyLock);
    for (const std::string& lock : {instrumentLock, familyLock})
        if (!qndd::PrepareFileForUser(lock, false, 0, 0))
            QNLogError("[DevicePluginInstance] {%p} - lock file %s: %s\n", static_cast<void*>(this),
                       lock.c_str(), std::strerror(errno));
    MakeFolder(settings.logDir());
    const std::string deviceLog =
        settings.logDir() + "/" + LogFileName("device_" + mEntry.deviceName.value_or(""));
    const std::string hostLog = settings.logDir() + "/" + LogFileName(bundleName + "-plugin");
    for (const std::string& log : {deviceLog, hostLog})
        if (!qndd::PrepareFileForUser(log, request.changeUser, user.uid, user.gid))
            QNLogError("[DevicePluginInstance] {%p} - log file %s: %s\n", static_cast<void*>(this),
                       log.c_str(), std::strerror(errno));
    request.outputPath = deviceLog;

    int error = 0;
    mProcess = qndd::PluginProcess::Launch(request, error);
    if (!mProcess) {
        QNLogError("[DevicePluginInstance] {%p} - fork failed (%s)\n", static_cast<void*>(this),
                   std::strerror(error));
        mLastLaunchErrorCode = kLaunchErrorForkFailed;
        return false;
    }
    QNLogDebug("[DevicePluginInstance::setProcessIdentifier] - %d\n", mProcess->pid());

    const DaemonTimings& timings = mServices.timings;
    Sleep(timings.launchSettle);
    QNLogDebug("[DevicePluginInstance] {%p} - opening wait lock\n", static_cast<void*>(this));
    WaitForLock(instrumentLock, *mProcess, timings.launchLockWait);
    QNLogDebug("[DevicePluginInstance] {%p} - child is done starting up\n", static_cast<void*>(this));
    Sleep(timings.launchVerify);
    QNLogDebug("[DevicePluginInstance] {%p} - verifying if child is running\n", static_cast<void*>(this));

    if (!mProcess->isRunning()) {
        mProcess->waitForExit(0);
        const std::string failure = mProcess->childFailure();
        const bool userChangeFailed = !failure.empty() && failure.rfind("execve", 0) != 0;
        QNLogError("[DevicePluginInstance] {%p} - child is NOT running%s%s\n", static_cast<void*>(this),
                   failure.empty() ? "" : ": ", failure.c_str());
        // A child that could not become the console user is the same failure as no user.
        mLastLaunchErrorCode = userChangeFailed ? kLaunchErrorForkFailed : kLaunchErrorNotRunning;
        setProcessIdentifier(0);
        return false;
    }
    QNLogDebug("[DevicePluginInstance] {%p} - child is running, plugin launched ok\n",
               static_cast<void*>(this));
    mLastLaunchErrorCode = 0;
    if (QuenraDevice::RunLoop* loop = QNDeviceCenterGetRunLoop(QNDeviceCenterGetDistributedCenter()))
        mExitSource = loop->addDescriptorSource(mProcess->pidfd(), true, false,
                                                [this](bool, bool) { pluginProcessEnded(); });
    if (command && !unproxy) {
        // The new process has not connected yet (this thread held the hub meanwhile): the
        // command goes to it once it has, or is answered as failed when it never does.
        mPendingCommand = QuenraDevice::Held<QNDeviceCommandRef>::Retain(command);
        if (mConnection) {
            forwardPendingCommand();
        } else if (QuenraDevice::RunLoop* loop =
                       QNDeviceCenterGetRunLoop(QNDeviceCenterGetDistributedCenter())) {
            mPendingTimer = loop->addTimer(timings.connectTimeout, 0, [this] {
                mPendingTimer.reset();
                if (!mPendingCommand)
                    return;
                QNLogError("[DevicePluginInstance] {%p} - plugin did not connect, answering its command\n",
                           static_cast<void*>(this));
                respondToCommand(mPendingCommand.get(), kLaunchFailedResponseCode);
                mPendingCommand.reset();
            });
        }
    }
    return true;
}

// A plug-in that ends before it connected leaves no connection whose loss would tell:
// its instance is a proxy again, and the command that started it gets its answer.
void DevicePluginInstance::pluginProcessEnded()
{
    if (mExitSource) {
        mExitSource->invalidate();
        mExitSource.reset();
    }
    if (!mProcess || mConnection)
        return; // a bound plug-in's end comes through its lost connection
    mProcess->waitForExit(0);
    QNLogError("[DevicePluginInstance] {%p} - plugin process %d ended before it connected\n",
               static_cast<void*>(this), mProcess->pid());
    QuenraDevice::Held<QNDeviceCommandRef> pending(mPendingCommand.take());
    mLastLaunchErrorCode = kLaunchErrorNotRunning;
    setProcessIdentifier(0);
    postDeviceStatus();
    if (pending)
        respondToCommand(pending.get(), kLaunchFailedResponseCode);
}

void DevicePluginInstance::forwardPendingCommand()
{
    if (!mPendingCommand)
        return;
    if (mPendingTimer) {
        mPendingTimer->invalidate();
        mPendingTimer.reset();
    }
    QNDeviceCenterForwardCommand(QNDeviceCenterGetDistributedCenter(), mPendingCommand.get());
    mPendingCommand.reset();
}

void DevicePluginInstance::setProcessIdentifier(int pid)
{
    QNLogDebug("[DevicePluginInstance::setProcessIdentifier] - %d\n", pid);
    if (pid == 0) {
        if (mConnection) {
            QNLogDebug(
                "[DevicePluginInstance::setProcessIdentifier] - calling disconnect on DeviceClient <%p>\n",
                static_cast<void*>(mConnection));
            DeviceClient* connection = mConnection;
            mConnection = nullptr;
            connection->disconnect();
            connection->release();
        }
        if (mExitSource) {
            mExitSource->invalidate();
            mExitSource.reset();
        }
        if (mPendingTimer) {
            mPendingTimer->invalidate();
            mPendingTimer.reset();
        }
        mProcess.reset();
        mPendingCommand.reset();
    }
}

void DevicePluginInstance::setConnection(DeviceClient* client)
{
    if (client)
        client->retain();
    if (mConnection)
        mConnection->release();
    mConnection = client;
    if (mConnection)
        forwardPendingCommand();
}

void DevicePluginInstance::removeClient(const std::string& processIdentifier)
{
    auto it = std::find(mClients.begin(), mClients.end(), processIdentifier);
    if (it == mClients.end())
        return;
    QNLogDebug("[DevicePluginInstance] {%p} - removing connected client %s for device {%s}\n",
               static_cast<void*>(this), processIdentifier.c_str(), mHardwarePath.c_str());
    mClients.erase(it);
    if (!mClients.empty())
        return;
    QNLogDebug(
        "[DevicePluginInstance] {%p} - connected clients is empty, need to shut down instance for device "
        "{%s}\n",
        static_cast<void*>(this), mHardwarePath.c_str());
    if (mProcess)
        forceShutDownOfPluginInstance();
    // Still plugged in: the instrument is a proxy again, connected and valid.
    restoreProxyFields();
    mValid = true;
    postDeviceStatus();
}

bool DevicePluginInstance::hasClient(const std::string& processIdentifier) const
{
    return std::find(mClients.begin(), mClients.end(), processIdentifier) != mClients.end();
}

void DevicePluginInstance::forceShutDownOfPluginInstance()
{
    if (mProcess) {
        QNLogDebug(
            "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - forcing shutdown of process %d\n",
            static_cast<void*>(this), mProcess->pid());
        const bool sent = mProcess->sendSignal(SIGUSR1);
        QNLogDebug(
            "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - kill returned %d, errno: %d\n",
            static_cast<void*>(this), sent ? 0 : -1, sent ? 0 : errno);
        bool ended = mProcess->waitForExit(mServices.timings.shutdownDeadline);
        if (!ended) {
            QNLogError(
                "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - process %d ignored SIGUSR1 for "
                "%.1f s, killing it\n",
                static_cast<void*>(this), mProcess->pid(), mServices.timings.shutdownDeadline);
            mProcess->sendSignal(SIGKILL);
            ended = mProcess->waitForExit(5);
        }
        QNLogDebug(
            "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - waitpid returned %d, errno: %d\n",
            static_cast<void*>(this), ended ? mProcess->pid() : -1, 0);
        setProcessIdentifier(0);
    }
    postDeviceClose();
    mValid = false;
}

void DevicePluginInstance::postDeviceStatus()
{
    QNLogDebug(
        "[DevicePluginInstance::postDeviceStatus] {%p} - posting status for device %s with last launch error "
        "code %d\n",
        static_cast<void*>(this), mHardwarePath.c_str(), mLastLaunchErrorCode);
    QuenraDevice::Held<QNNumberRef> code(QNNumberCreateWithInteger(mLastLaunchErrorCode));
    QNDeviceSetAttributeForKey(mProxy.get(), Key("LastLaunchErrorCode"), code.get());
    QNDevicePostStatus(mProxy.get());
}

void DevicePluginInstance::sendStatusIfProxy()
{
    if (mProcess)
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
    setProcessIdentifier(0);
    postDeviceClose();
}

void DevicePluginInstance::unproxyIfNeeded()
{
    if (mProcess)
        return;
    QNLogDebug("[DevicePluginInstance] {%p} - unproxyIfNeeded {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    if (launchWithCommand(nullptr)) {
        QNLogDebug("[DevicePluginInstance] {%p} - unproxyIfNeeded, plugin launched ok {%s}\n",
                   static_cast<void*>(this), mHardwarePath.c_str());
        return;
    }
    QNLogError("[DevicePluginInstance] {%p} - unproxyIfNeeded, failed to launch {%s}\n",
               static_cast<void*>(this), mHardwarePath.c_str());
    postDeviceStatus();
}

void DevicePluginInstance::updateHardwareDevice(QNHardwareDeviceRef device)
{
    mHardwareDevice = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
}

bool DevicePluginInstance::isInstanceForHardware(QNHardwareDeviceRef device) const
{
    return QNEqual(mHardwareDevice.get(), device);
}

void DevicePluginInstance::getInstanceHardwarePath(std::string& path) const
{
    QNStringRef copy = QNHardwareDeviceCopyPath(mHardwareDevice.get());
    if (copy)
        path = TakeText(copy);
}

bool DevicePluginInstance::getBonjourInfo(std::string& info) const
{
    if (!mProxy)
        return false;
    info = "nm:" + Text(QNDeviceGetName(mProxy.get())) + "|" +
           "sn:" + Text(QNDeviceGetSerialNumber(mProxy.get()));
    return true;
}

void DevicePluginInstance::showConnectNotification()
{
    if (mServices.showNotice)
        mServices.showNotice({"Quenra Device Service", mHardwareName, "Device Connected"});
}

void DevicePluginInstance::showDisconnectNotification()
{
    if (mServices.showNotice)
        mServices.showNotice({"Quenra Device Service", mHardwareName, "Device Disconnected"});
}
