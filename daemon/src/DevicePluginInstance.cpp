#include "DevicePluginInstance.h"

#include "DeviceClient.h"
#include "DeviceLocks.h"
#include "DevicePluginHandler.h"
#include "PluginLocks.h"

#include "QuenraDevice/QNData.h"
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
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace {

constexpr std::size_t kNameLimit = 1023;
constexpr std::size_t kPathLimit = 4095;
constexpr const char* kUnproxy = "__Unproxy__";

using QuenraDevice::StringText;
using QuenraDevice::TakeStringText;

QNStringRef Key(const char* key)
{
    return QNConstStringCreateWithCString(key);
}

void SetStringAttribute(QNDeviceRef device, const char* key, const std::string& value)
{
    QuenraDevice::Held<QNStringRef> string(QNStringCreateWithCString(value.c_str()));
    QNDeviceSetAttributeForKey(device, Key(key), string.get());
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

QuenraDevice::RunLoop& Loop()
{
    return *QNDeviceCenterGetRunLoop(QNDeviceCenterGetDistributedCenter());
}

// How often a launch looks whether the starting plug-in has let go of its instrument's lock.
constexpr double kLockPollSeconds = 0.02;
// How often a launched plug-in still attaching after the longest lock wait is looked at.
constexpr double kAttachPollSeconds = 0.1;
// How long a plug-in killed after ignoring SIGUSR1 is waited for.
constexpr double kKillWaitSeconds = 5.0;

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
    mHardwarePath = TakeStringText(QNHardwareDeviceCopyPath(device)).substr(0, kNameLimit);
    mHardwareName = TakeStringText(QNHardwareDeviceCopyName(device)).substr(0, kNameLimit);

    QNDeviceRef proxy = mProxy.get();
    QNDeviceSetIsProxy(proxy, true);
    QuenraDevice::Held<QNStringRef> name(QNStringCreateWithCString(entry.deviceName.value_or("").c_str()));
    QNDeviceSetName(proxy, name.get());
    restoreProxyFields();
    QuenraDevice::Held<QNNumberRef> code(QNNumberCreateWithInteger(mLastLaunchErrorCode));
    QNDeviceSetAttributeForKey(proxy, Key("LastLaunchErrorCode"), code.get());
    const std::string deviceClass = TakeStringText(QNHardwareDeviceCopyDeviceClass(device));
    const bool isDisplay = deviceClass == StringText(kQNHardwareDeviceClassDisplay);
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
    setProcessIdentifier(0); // every wait ends with it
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

int DevicePluginInstance::AnswersExpected(QNDeviceCommandRef command)
{
    return QNDeviceCommandGetResponseCount(command);
}

void DevicePluginInstance::processCommandIfNeeded(const qndd::ReceivedCommand& received)
{
    const std::string& name = received.name;
    const std::string& path = received.path;
    const std::string& identifier = received.sender;
    // The center has checked that the identifier is the sender's own (the hub verified its
    // process), so the system's own processes are told apart by process, not by name.
    const int sender = QNProcessIdentifierGetProcessID(identifier.c_str());
    const bool fromSystem =
        sender != 0 && (sender == static_cast<int>(getpid()) || sender == processIdentifier());

    const bool ours = strcasecmp(path.c_str(), mHardwarePath.c_str()) == 0; // whatever its case
    if (path.empty() || name == "poll") {
        // For no instrument in particular (one named by device only), or a poll (the proxies
        // answer it through the service manager): a running plug-in sees it as the hub's
        // relay would show it.
        if ((path.empty() || ours) && !fromSystem && isReady())
            deliver(received, false);
        return;
    }
    if (name == "__PROXY__" || !ours)
        return;

    QNLogDebug("[DevicePluginInstance] {%p} - '%s' cmd came in from %s\n", static_cast<void*>(this),
               name.c_str(), identifier.c_str());
    if (!identifier.empty() && !fromSystem && !hasClient(identifier)) {
        // Only a connection the hub still has counts as a client: a sender that left (or
        // never went by that identifier) neither starts nor keeps a plug-in.
        if (!mHandler || !mHandler->clientIsConnected(identifier)) {
            QNLogInfo("[DevicePluginInstance] {%p} - '%s' from %s dropped: its sender has left\n",
                      static_cast<void*>(this), name.c_str(), identifier.c_str());
            return;
        }
        mClients.push_back(identifier);
    }

    if (mProcess) {
        if (fromSystem || name == kUnproxy)
            return;
        if (isReady()) {
            // A plug-in serves its commands in arrival order: one user's flood would keep
            // every other user's commands waiting behind it. Each user gets a share of the
            // queue; beyond it, that user hears at once that the instrument is busy.
            if (!identifier.empty() && senderHasItsShareWaiting(identifier)) {
                QNLogInfo("[DevicePluginInstance] {%p} - '%s' from %s answered busy: its user's share of "
                          "waiting commands is taken {%s}\n",
                          static_cast<void*>(this), name.c_str(), identifier.c_str(), mHardwarePath.c_str());
                respondToCommand(received.command, kNotAvailableResponseCode,
                                 "too many of this user's commands wait for the instrument "
                                 "(QND_USER_COMMANDS_WAITING); send it again once some are answered");
                return;
            }
            deliver(received, true);
            return;
        }
        // The plug-in is starting, or on its way out: the command waits for the next one.
        QNLogDebug("[DevicePluginInstance] {%p} - '%s' waits for the plug-in {%s}\n",
                   static_cast<void*>(this), name.c_str(), mHardwarePath.c_str());
        keepCommand(mPendingCommands, received, "too many commands wait for the instrument's plug-in");
        return;
    }
    QNLogDebug("[DevicePluginInstance] {%p} - Need to launch instance {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    if (launchWithCommand(received.command))
        return; // its outcome comes when the launch's waits are over (launchEnded)
    QNLogError("[DevicePluginInstance] {%p}  - failed to launch {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    postDeviceStatus();
    if (name != kUnproxy) {
        QNLogInfo("[DevicePluginInstance] {%p} - responding to failed plugin launch with error response\n",
                  static_cast<void*>(this));
        respondToCommand(received.command, kLaunchFailedResponseCode, mLaunchFailure);
    }
}

void DevicePluginInstance::deliver(const qndd::ReceivedCommand& received, bool track)
{
    QNDeviceCommandRef command = received.command;
    QuenraDevice::Held<QNDataRef> payload(
        QNDeviceCenterCopyForwardPayload(QNDeviceCenterGetDistributedCenter(), command));
    if (!payload) {
        if (track)
            respondToCommand(command, kNotAvailableResponseCode,
                             "the command cannot be passed to the plug-in");
        return;
    }
    Protocol::WriteToSocket(
        mConnection, QNDataGetBytes(payload.get()), static_cast<unsigned>(QNDataGetLength(payload.get())),
        static_cast<unsigned>(mConnection->protocolVersion()), Protocol::kProtocolTypePost,
        Protocol::kProtocolNotificationCommand, static_cast<unsigned>(getpid()));
    mConnection->flush();
    if (mServices.deviceLocks)
        mServices.deviceLocks->commandDelivered(mHardwarePath, received);
    if (!track)
        return;
    keepCommand(mUnanswered, received, nullptr);
    const int answers = AnswersExpected(command);
    if (answers > 1)
        mAnswersToCome[received.key] = answers;
}

bool DevicePluginInstance::senderHasItsShareWaiting(const std::string& sender)
{
    const long share =
        QuenraDevice::Settings::Get().getInteger("QND_USER_COMMANDS_WAITING", kDefaultUserCommandsWaiting);
    if (share <= 0 || mUnanswered.size() < static_cast<std::size_t>(share) || !mHandler)
        return false;
    const auto ownerOf = [this](const std::string& identifier) -> std::int64_t {
        auto known = mSenderOwners.find(identifier);
        if (known != mSenderOwners.end())
            return known->second;
        const std::int64_t owner = mHandler->clientOwner(identifier).value_or(-1);
        if (owner != -1)
            mSenderOwners.emplace(identifier, owner);
        return owner;
    };
    // Kept for senders still waiting only; rebuilt when senders come and go in numbers.
    if (mSenderOwners.size() > 2 * kMaxKeptCommands)
        mSenderOwners.clear();
    const std::int64_t owner = ownerOf(sender);
    if (owner == -1)
        return false;
    long waiting = 0;
    for (const HeldCommand& command : mUnanswered)
        if (ownerOf(qndd::CommandSender(command.get())) == owner && ++waiting >= share)
            return true;
    return false;
}

void DevicePluginInstance::respondToCommand(QNDeviceCommandRef command, int code, const std::string& message)
{
    QuenraDevice::Held<QNDeviceCommandResponseRef> response(QNDeviceCommandResponseCreate(command));
    QNDeviceCommandResponseSetCode(response.get(), code);
    if (!message.empty()) {
        QuenraDevice::Held<QNStringRef> text(QNStringCreateWithCString(message.c_str()));
        QNDeviceCommandResponseSetMessage(response.get(), text.get());
    }
    QNDeviceCommandResponsePost(response.get());
}

void DevicePluginInstance::keepCommand(std::vector<HeldCommand>& list, const qndd::ReceivedCommand& received,
                                       const char* overflow)
{
    // A forwarded command comes back over the hub like any other: kept once.
    for (const HeldCommand& kept : list)
        if (qndd::CommandKey(kept.get()) == received.key)
            return;
    if (list.size() >= kMaxKeptCommands) {
        // Waiting ones are answered; an unanswered one is the plug-in's to answer still.
        if (overflow)
            respondToCommand(list.front().get(), kNotAvailableResponseCode, overflow);
        list.erase(list.begin());
    }
    list.push_back(HeldCommand::Retain(received.command));
    if (&list == &mPendingCommands && !mLaunching && !mStopping && !mConnection && !mPendingTimer)
        awaitConnection();
}

void DevicePluginInstance::answerWaitingCommands(const char* why)
{
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    for (const HeldCommand& command : waiting)
        respondToCommand(command.get(), kNotAvailableResponseCode, why);
}

void DevicePluginInstance::noteResponse(const std::string& commandKey, int code)
{
    auto more = mAnswersToCome.find(commandKey);
    if (more != mAnswersToCome.end()) {
        if (code == 0 && --more->second > 0)
            return;
        mAnswersToCome.erase(more);
    }
    mUnanswered.erase(std::remove_if(mUnanswered.begin(), mUnanswered.end(),
                                     [&](const HeldCommand& command) {
                                         return qndd::CommandKey(command.get()) == commandKey;
                                     }),
                      mUnanswered.end());
}

int DevicePluginInstance::unboundProcessIdentifier() const
{
    return mProcess && !mConnection && mProcess->isRunning() ? mProcess->pid() : 0;
}

std::vector<DevicePluginInstance::HeldCommand> DevicePluginInstance::takeUnansweredCommands()
{
    std::vector<HeldCommand> unanswered;
    unanswered.swap(mUnanswered);
    return unanswered;
}

bool DevicePluginInstance::launchWithCommand(QNDeviceCommandRef command)
{
    QNLogDebug("[DevicePluginInstance] {%p} - launchWithCommand {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    const bool unproxy = command && StringText(QNDeviceCommandGetCommandName(command)) == kUnproxy;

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
        mLaunchFailure = "no console session to run the instrument's plug-in in" +
                         (whyNone.empty() ? std::string() : " (" + whyNone + ")") +
                         ": log in or set QND_CONSOLE_USER";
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
        // Never a guessed group list: the plug-in would run with more or fewer rights than its user.
        if (!qndd::ListUserGroups(user.name, user.gid, request.groups)) {
            QNLogError("[DevicePluginInstance] {%p} - cannot list the groups of %s\n",
                       static_cast<void*>(this), user.name.c_str());
            mLastLaunchErrorCode = kLaunchErrorForkFailed;
            mLaunchFailure =
                "the instrument's plug-in could not run as the console user (cannot list its groups)";
            return false;
        }
    } else if (console && console->uid != geteuid()) {
        QNLogWarning(
            "[DevicePluginInstance] {%p} - not root: the plug-in runs as uid %d, not as the console user\n",
            static_cast<void*>(this), static_cast<int>(geteuid()));
    }

    request.environment = user.environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, "QND_", 4) == 0)
            request.environment.emplace_back(*entry);

    const std::string bundlePath = TakeStringText(QNLibraryCopyPath(mLibrary.get())).substr(0, kPathLimit);
    const std::string bundleName = TakeStringText(QNLibraryCopyFileName(mLibrary.get()));
    request.executable = mServices.executable;
    request.arguments = {mHardwareName.substr(0, kNameLimit), "-plugin", bundlePath, "-device",
                         mHardwarePath.substr(0, kPathLimit), "-sid",    mSid};

    // The lock files, which only the daemon may open, handed to the plug-in; and its log
    // files, which belong to its user.
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    std::string instrumentLock;
    qn::GlobalLock::EncodeMutexNameForPlatform(mHardwarePath, instrumentLock);
    qndd::HandLocksToPlugin({mHardwarePath, qndd::FamilyLockName(mEntry)}, request);
    // A client's lock outlives the plug-in that ended while it was held: the next one keeps it.
    const std::optional<QuenraDevice::HandedLock> heldLock =
        mServices.deviceLocks ? mServices.deviceLocks->lockOn(mHardwarePath) : std::nullopt;
    if (heldLock)
        QNLogInfo("[DevicePluginInstance] {%p} - the instrument stays locked by %s (process identifier %s)\n",
                  static_cast<void*>(this), heldLock->holderName.c_str(), heldLock->holder.c_str());
    qndd::HandDeviceLockToPlugin(heldLock, request);
    QuenraDevice::UniqueFd report = qndd::HandLaunchReportToPlugin(request);
    if (!report)
        QNLogError("[DevicePluginInstance] {%p} - launch report pipe: %s\n", static_cast<void*>(this),
                   std::strerror(errno));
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
    // The plug-in holds the handed-on descriptors now: the daemon's copies go, so that only
    // the plug-in can write its report.
    request.handedOn.clear();
    if (!mProcess) {
        QNLogError("[DevicePluginInstance] {%p} - fork failed (%s)\n", static_cast<void*>(this),
                   std::strerror(error));
        mLastLaunchErrorCode = kLaunchErrorForkFailed;
        mLaunchFailure =
            std::string("the instrument's plug-in could not be started (") + std::strerror(error) + ")";
        return false;
    }
    QNLogDebug("[DevicePluginInstance::setProcessIdentifier] - %d\n", mProcess->pid());
    mLaunchReport = std::move(report);

    // The waits that follow (settling, the plug-in's attach under its instrument's lock, the
    // check that it still runs) are timers of the main loop: the hub relays meanwhile.
    mLaunching = true;
    mLaunchedForUnproxy = command == nullptr;
    mLaunchLockPath = instrumentLock;
    if (command && !unproxy)
        mPendingCommands.insert(mPendingCommands.begin(), HeldCommand::Retain(command));
    mLaunchTimer = Loop().addTimer(mServices.timings.launchSettle, 0, [this] { launchSettled(); });
    return true;
}

void DevicePluginInstance::launchSettled()
{
    QNLogDebug("[DevicePluginInstance] {%p} - opening wait lock\n", static_cast<void*>(this));
    mLaunchLock.reset(::open(mLaunchLockPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    mLaunchLockDeadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(mServices.timings.launchLockWait));
    pollLaunchLock();
}

// The plug-in holds its instrument's lock while it attaches: the launch goes on once the
// lock is free, the plug-in has ended, or the longest wait is over.
void DevicePluginInstance::pollLaunchLock()
{
    const bool free = !mLaunchLock || ::flock(mLaunchLock.get(), LOCK_EX | LOCK_NB) == 0;
    const bool running = mProcess->isRunning();
    if (!free && running && std::chrono::steady_clock::now() < mLaunchLockDeadline) {
        mLaunchTimer = Loop().addTimer(kLockPollSeconds, 0, [this] { pollLaunchLock(); });
        return;
    }
    // Still attaching once the longest wait is over: the launch goes on, and the attach is
    // watched until it is done; a plug-in that ends before is a failed launch, not a crash.
    mAttaching = !free && running;
    if (mLaunchLock && free)
        ::flock(mLaunchLock.get(), LOCK_UN);
    if (!mAttaching)
        mLaunchLock.reset();
    QNLogDebug("[DevicePluginInstance] {%p} - child is done starting up\n", static_cast<void*>(this));
    mLaunchTimer = Loop().addTimer(mServices.timings.launchVerify, 0, [this] { launchVerified(); });
}

void DevicePluginInstance::launchVerified()
{
    QNLogDebug("[DevicePluginInstance] {%p} - verifying if child is running\n", static_cast<void*>(this));
    if (!mProcess->isRunning()) {
        mProcess->waitForExit(0);
        const std::string failure = mProcess->childFailure();
        const bool userChangeFailed = !failure.empty() && failure.rfind("execve", 0) != 0;
        QNLogError("[DevicePluginInstance] {%p} - child is NOT running%s%s\n", static_cast<void*>(this),
                   failure.empty() ? "" : ": ", failure.c_str());
        // A child that could not become the console user is the same failure as no user.
        mLastLaunchErrorCode = userChangeFailed ? kLaunchErrorForkFailed : kLaunchErrorNotRunning;
        mLaunchFailure = userChangeFailed
                             ? "the instrument's plug-in could not run as the console user (" + failure + ")"
                             : notServedReason();
        launchEnded(false);
        return;
    }
    QNLogDebug("[DevicePluginInstance] {%p} - child is running, plugin launched ok\n",
               static_cast<void*>(this));
    if (mAttaching)
        mAttachTimer = Loop().addTimer(kAttachPollSeconds, kAttachPollSeconds, [this] { pollAttach(); });
    mLastLaunchErrorCode = 0;
    mExitSource = Loop().addDescriptorSource(mProcess->pidfd(), true, false,
                                             [this](bool, bool) { pluginProcessEnded(); });
    launchEnded(true);
}

void DevicePluginInstance::launchEnded(bool launched)
{
    if (mLaunchTimer)
        mLaunchTimer->invalidate();
    mLaunching = false;
    const bool forUnproxy = std::exchange(mLaunchedForUnproxy, false);
    if (launched) {
        if (forUnproxy)
            QNLogDebug("[DevicePluginInstance] {%p} - unproxyIfNeeded, plugin launched ok {%s}\n",
                       static_cast<void*>(this), mHardwarePath.c_str());
        else
            QNLogDebug("[DevicePluginInstance] {%p} - plugin launched ok {%s}\n", static_cast<void*>(this),
                       mHardwarePath.c_str());
        if (mConnection)
            forwardPendingCommands();
        else
            awaitConnection();
        return;
    }
    // What waited for it, and what it took while it connected during the launch and did not
    // answer before it ended.
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    for (HeldCommand& command : mUnanswered)
        waiting.push_back(std::move(command));
    setProcessIdentifier(0);
    QNLogError(forUnproxy ? "[DevicePluginInstance] {%p} - unproxyIfNeeded, failed to launch {%s}\n"
                          : "[DevicePluginInstance] {%p}  - failed to launch {%s}\n",
               static_cast<void*>(this), mHardwarePath.c_str());
    postDeviceStatus();
    if (!waiting.empty())
        QNLogInfo("[DevicePluginInstance] {%p} - responding to failed plugin launch with error response\n",
                  static_cast<void*>(this));
    for (const HeldCommand& command : waiting)
        respondToCommand(command.get(), kLaunchFailedResponseCode, mLaunchFailure);
}

void DevicePluginInstance::pollAttach()
{
    if (!mLaunchLock || ::flock(mLaunchLock.get(), LOCK_EX | LOCK_NB) != 0)
        return;
    if (mLaunchLock)
        ::flock(mLaunchLock.get(), LOCK_UN);
    mLaunchLock.reset();
    // As at the end of a launch: the plug-in has attached if it still runs a little later.
    mAttachTimer = Loop().addTimer(mServices.timings.launchVerify, 0, [this] {
        mAttachTimer.reset();
        if (!mProcess || !mProcess->isRunning())
            return; // its end is the failed attach's (attachFailed)
        QNLogDebug("[DevicePluginInstance] {%p} - plugin attached its instrument\n",
                   static_cast<void*>(this));
        mAttaching = false;
    });
}

void DevicePluginInstance::attachFailed()
{
    QNLogError(
        "[DevicePluginInstance] {%p} - plugin process %d left before it attached its instrument {%s}\n",
        static_cast<void*>(this), processIdentifier(), mHardwarePath.c_str());
    mAttachFailed = true;
    beginStop(true);
}

// A plug-in that ended while it still attached: a failed launch (-1020, the answers), the
// instrument a proxy again, without the notices of a crash.
void DevicePluginInstance::attachFailedEnded()
{
    std::vector<HeldCommand> waiting;
    waiting.swap(mUnanswered);
    for (HeldCommand& command : mPendingCommands)
        waiting.push_back(std::move(command));
    mPendingCommands.clear();
    mAttachFailed = false;
    mLastLaunchErrorCode = kLaunchErrorNotRunning;
    mLaunchFailure = notServedReason();
    setProcessIdentifier(0);
    restoreProxyFields();
    mValid = true;
    postDeviceStatus();
    for (const HeldCommand& command : waiting)
        respondToCommand(command.get(), kLaunchFailedResponseCode, mLaunchFailure);
}

// Commands wait for a plug-in that runs but has not connected yet, up to the connect time-out.
void DevicePluginInstance::awaitConnection()
{
    if (mPendingTimer)
        mPendingTimer->invalidate();
    mPendingTimer = Loop().addTimer(mServices.timings.connectTimeout, 0, [this] {
        mPendingTimer.reset();
        if (mConnection || mStopping || !mProcess)
            return;
        QNLogError("[DevicePluginInstance] {%p} - plugin did not connect, answering its commands and "
                   "ending it\n",
                   static_cast<void*>(this));
        // Unbound, it could never take a command: the next one starts a plug-in that can.
        answerWaitingCommands("the instrument's plug-in did not connect to the hub");
        beginStop();
    });
}

// A plug-in that ends before it connected leaves no connection whose loss would tell:
// its instance is a proxy again, and the commands that waited for it get their answers.
void DevicePluginInstance::pluginProcessEnded()
{
    if (mExitSource) {
        mExitSource->invalidate();
        mExitSource.reset();
    }
    if (!mProcess || mConnection || mStopping)
        return; // a bound plug-in's end comes through its lost connection
    mProcess->waitForExit(0);
    QNLogError("[DevicePluginInstance] {%p} - plugin process %d ended before it connected\n",
               static_cast<void*>(this), mProcess->pid());
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    // Up but never on the hub: it could not take the instrument, as a failed launch.
    mLastLaunchErrorCode = kLaunchErrorNotRunning;
    mLaunchFailure = notServedReason();
    setProcessIdentifier(0);
    postDeviceStatus();
    for (const HeldCommand& command : waiting)
        respondToCommand(command.get(), kLaunchFailedResponseCode, mLaunchFailure);
}

std::string DevicePluginInstance::notServedReason() const
{
    const std::string line = qndd::ReadLaunchReport(mLaunchReport);
    return line.empty()
               ? std::string("the instrument's plug-in could not open the instrument or does not serve it")
               : line;
}

void DevicePluginInstance::forwardPendingCommands()
{
    if (mPendingTimer) {
        mPendingTimer->invalidate();
        mPendingTimer.reset();
    }
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    for (const HeldCommand& command : waiting)
        deliver(qndd::ReceivedCommand(command.get()), true);
}

void DevicePluginInstance::cancelWaits()
{
    for (auto* timer : {&mLaunchTimer, &mPendingTimer, &mStopTimer, &mAttachTimer})
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
    for (auto* source : {&mExitSource, &mStopSource})
        if (*source) {
            (*source)->invalidate();
            source->reset();
        }
    mLaunchLock.reset();
    mLaunching = false;
    mLaunchedForUnproxy = false;
    mStopping = false;
    mAttaching = false;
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
        cancelWaits();
        mProcess.reset();
        mLaunchReport.reset();
        mPendingCommands.clear();
        mUnanswered.clear();
        mAnswersToCome.clear();
        mEndingLost = false;
        mAttachFailed = false;
    }
}

void DevicePluginInstance::setConnection(DeviceClient* client)
{
    if (client)
        client->retain();
    if (mConnection)
        mConnection->release();
    mConnection = client;
    // A plug-in that connects during its launch gets what waits for it once the launch is
    // over (launchEnded): one that ends before that is a failed launch.
    if (isReady())
        forwardPendingCommands();
}

void DevicePluginInstance::removeClient(const std::string& processIdentifier)
{
    auto it = std::find(mClients.begin(), mClients.end(), processIdentifier);
    if (it == mClients.end())
        return;
    QNLogDebug("[DevicePluginInstance] {%p} - removing connected client %s for device {%s}\n",
               static_cast<void*>(this), processIdentifier.c_str(), mHardwarePath.c_str());
    mClients.erase(it);
    dropCommandsOf(processIdentifier);
    if (!mClients.empty())
        return;
    QNLogDebug(
        "[DevicePluginInstance] {%p} - connected clients is empty, need to shut down instance for device "
        "{%s}\n",
        static_cast<void*>(this), mHardwarePath.c_str());
    if (mProcess) {
        beginStop(); // the proxy comes back once the process has ended (stopEnded)
        return;
    }
    // Still plugged in: the instrument is a proxy again, connected and valid.
    restoreProxyFields();
    mValid = true;
    postDeviceStatus();
}

// Stopping for want of clients, or ending a lost plug-in (`lost`): SIGUSR1, then the
// process's end is waited for on the loop (SIGKILL when it ignores the signal for the stop
// time-out). The instrument gets no other plug-in before this one has ended.
void DevicePluginInstance::beginStop(bool lost)
{
    if (!mProcess)
        return;
    if (mStopping) {
        mEndingLost = mEndingLost || lost;
        return;
    }
    if (!lost) {
        // A launch in progress ends here; what waited for it was its departed clients'.
        answerWaitingCommands("the instrument's plug-in was stopped");
        mUnanswered.clear();
        mAnswersToCome.clear();
    }
    cancelWaits();
    mStopping = true;
    mEndingLost = lost;
    mStopKilled = false;
    QNLogDebug(
        "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - forcing shutdown of process %d\n",
        static_cast<void*>(this), mProcess->pid());
    const bool sent = mProcess->sendSignal(SIGUSR1);
    QNLogDebug("[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - kill returned %d, errno: %d\n",
               static_cast<void*>(this), sent ? 0 : -1, sent ? 0 : errno);
    mStopSource =
        Loop().addDescriptorSource(mProcess->pidfd(), true, false, [this](bool, bool) { stopEnded(); });
    mStopTimer = Loop().addTimer(mServices.timings.shutdownDeadline, 0, [this] { stopTimedOut(); });
}

void DevicePluginInstance::stopTimedOut()
{
    if (mStopKilled) {
        // Never let go of a process that runs: its end is still watched. What waits for the
        // next plug-in would wait too long.
        QNLogError("[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - process %d has not ended "
                   "%.1f s after SIGKILL; still waiting for it\n",
                   static_cast<void*>(this), mProcess->pid(), kKillWaitSeconds);
        answerWaitingCommands("the instrument's plug-in does not end");
        mStopTimer.reset();
        return;
    }
    QNLogError(
        "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - process %d ignored SIGUSR1 for %.1f s, "
        "killing it\n",
        static_cast<void*>(this), mProcess->pid(), mServices.timings.shutdownDeadline);
    mProcess->sendSignal(SIGKILL);
    mStopKilled = true;
    mStopTimer = Loop().addTimer(kKillWaitSeconds, 0, [this] { stopTimedOut(); });
}

void DevicePluginInstance::stopEnded()
{
    const bool ended = mProcess && mProcess->waitForExit(0);
    QNLogDebug(
        "[DevicePluginInstance::forceShutDownOfPluginInstance] {%p} - waitpid returned %d, errno: %d\n",
        static_cast<void*>(this), ended ? mProcess->pid() : -1, 0);
    if (mAttachFailed && !mDetached) {
        attachFailedEnded();
        return;
    }
    if (mEndingLost || mDetached) {
        handOverAsLost(); // may delete this instance: the last thing done here
        return;
    }
    // Commands that came while it stopped start the next plug-in.
    std::vector<HeldCommand> next;
    next.swap(mPendingCommands);
    setProcessIdentifier(0);
    postDeviceClose();
    restoreProxyFields();
    mValid = true;
    postDeviceStatus();
    for (const HeldCommand& command : next)
        processCommandIfNeeded(qndd::ReceivedCommand(command.get()));
}

void DevicePluginInstance::handOverAsLost()
{
    if (mStopSource) {
        mStopSource->invalidate();
        mStopSource.reset();
    }
    if (mStopTimer) {
        mStopTimer->invalidate();
        mStopTimer.reset();
    }
    mEndingLost = false;
    if (mHandler)
        mHandler->instancePluginWasLost(this);
}

void DevicePluginInstance::endLostPlugin()
{
    QNLogError("[DevicePluginInstance] {%p} - plugin process %d lost its hub connection, ending it\n",
               static_cast<void*>(this), processIdentifier());
    beginStop(true);
}

bool DevicePluginInstance::hardwareWentWhilePluginRuns()
{
    if (!mProcess || (!mStopping && !mProcess->isRunning()))
        return false;
    QNLogDebug("[DevicePluginInstance::hardwareWasDetached] {%p} - plugin process %d still runs, ending it "
               "first {%s}\n",
               static_cast<void*>(this), mProcess->pid(), mHardwarePath.c_str());
    mDetached = true;
    answerWaitingCommands("the instrument was disconnected");
    beginStop(true); // a stop in progress keeps its timers
    return true;
}

void DevicePluginInstance::hardwareCameBack(QNHardwareDeviceRef device)
{
    updateHardwareDevice(device);
    mDetached = false;
}

void DevicePluginInstance::dropCommandsOf(const std::string& processIdentifier)
{
    DropCommandsOf(mPendingCommands, processIdentifier);
}

void DevicePluginInstance::DropCommandsOf(std::vector<HeldCommand>& list,
                                          const std::string& processIdentifier)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const HeldCommand& command) {
                                  if (qndd::CommandSender(command.get()) != processIdentifier)
                                      return false;
                                  QNLogInfo(
                                      "[DevicePluginInstance] - '%s' from %s dropped: its sender has left\n",
                                      StringText(QNDeviceCommandGetCommandName(command.get())).c_str(),
                                      processIdentifier.c_str());
                                  return true;
                              }),
               list.end());
}

bool DevicePluginInstance::hasClient(const std::string& processIdentifier) const
{
    return std::find(mClients.begin(), mClients.end(), processIdentifier) != mClients.end();
}

void DevicePluginInstance::forceShutDownOfPluginInstance()
{
    if (mProcess) {
        // Sleep and SIGTERM wait here for the end: nothing may run the instrument after.
        answerWaitingCommands("the instrument's plug-in was stopped");
        cancelWaits();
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
    // A plug-in that is starting or stopping gets no poll (commands reach it only when it is
    // ready), so the proxy answers for its instrument meanwhile: a client looking for the
    // instrument during a launch still finds it.
    if (mProcess && isReady())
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
    answerWaitingCommands("the instrument was disconnected");
    for (const HeldCommand& command : takeUnansweredCommands())
        respondToCommand(command.get(), kNotAvailableResponseCode, "the instrument was disconnected");
    setProcessIdentifier(0);
    postDeviceClose();
}

void DevicePluginInstance::unproxyIfNeeded()
{
    if (mProcess)
        return;
    QNLogDebug("[DevicePluginInstance] {%p} - unproxyIfNeeded {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    if (launchWithCommand(nullptr))
        return; // its outcome comes when the launch's waits are over (launchEnded)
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
        path = TakeStringText(copy);
}

bool DevicePluginInstance::getBonjourInfo(std::string& info) const
{
    if (!mProxy)
        return false;
    info = "nm:" + StringText(QNDeviceGetName(mProxy.get())) + "|" +
           "sn:" + StringText(QNDeviceGetSerialNumber(mProxy.get()));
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
