// DevicePluginInstance's launch: the fork with everything settled before it, then settling,
// the wait for the plug-in's attach under its instrument's lock, the check that it still
// runs, and the wait for its hub connection; each a timer or source of the main loop.

#include "DevicePluginInstance.h"

#include "DaemonAssert.h"
#include "DeviceLocks.h"
#include "DevicePluginInstanceParts.h"
#include "PluginLocks.h"

#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"
#include "qnd/common/GlobalLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace {

using qndd::InstanceState;
using qndd::instance::kNameLimit;
using qndd::instance::kPathLimit;
using qndd::instance::kUnproxy;
using QuenraDevice::StringText;
using QuenraDevice::TakeStringText;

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

// The log file name a process with that name writes ("/" and controls made safe).
std::string LogFileName(const std::string& name)
{
    std::string safe;
    for (char c : name)
        safe += (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
    return (safe.empty() ? std::string("qnd") : safe) + ".log";
}

// The program a path names, as an administrator finds it ("/proc/self/exe" is the daemon's).
std::string ProgramPath(const std::string& path)
{
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// Whether the instrument has left the bus. Its plug-in may see the removal, and end, before
// the daemon's hardware manager tells of it.
bool Departed(const std::string& path)
{
    const QuenraDevice::Held<QNStringRef> text(QNStringCreateWithCString(path.c_str()));
    return !QuenraDevice::Held<QNHardwareDeviceRef>(QNHardwareDeviceCreateWithPath(text.get()));
}

} // namespace

// Every path that finds a launch failed answers what waited for it here: as departed when the
// instrument has left the bus (a plug-in whose instrument leaves as it starts cannot open it),
// else with the launch's failure.
void DevicePluginInstance::answerFailedLaunch(const std::vector<HeldCommand>& waiting)
{
    if (waiting.empty())
        return;
    const bool departed = Departed(mHardwarePath);
    if (departed)
        QNLogInfo("[DevicePluginInstance] {%p} - the instrument left during the launch {%s}\n",
                  static_cast<void*>(this), mHardwarePath.c_str());
    else
        QNLogInfo("[DevicePluginInstance] {%p} - responding to failed plugin launch with error response\n",
                  static_cast<void*>(this));
    for (const HeldCommand& command : waiting) {
        if (departed)
            respondDeparted(command.get());
        else
            respondToCommand(command.get(), kLaunchFailedResponseCode, mLaunchFailure);
    }
}

bool DevicePluginInstance::launchWithCommand(QNDeviceCommandRef command)
{
    QNLogDebug("[DevicePluginInstance] {%p} - launchWithCommand {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    const bool unproxy = command && StringText(QNDeviceCommandGetCommandName(command)) == kUnproxy;
    // A launch forks from a proxy or a previous wait only: decided before the fork, so that a
    // forked plug-in always settles.
    if (!qndd::InstanceStateMayChange(mState, InstanceState::Settling)) {
        QNLogError("[DevicePluginInstance] {%p} - no launch from state %s {%s}\n", static_cast<void*>(this),
                   qndd::InstanceStateName(mState), mHardwarePath.c_str());
        mLaunchFailure = "the instrument's plug-in is starting or stopping";
        return false;
    }

    // One plug-in per instrument: none is started while an earlier one (left by a daemon
    // that was killed) still runs; the commands wait for it meanwhile. Let go of when the
    // launch fails before its fork; handed on to the plug-in otherwise.
    bool busy = false;
    QuenraDevice::UniqueFd lifeLock = takeLifeLockForLaunch(busy);
    if (busy) {
        if (!waitForPreviousPlugin())
            return false;
        if (command && !unproxy)
            mPendingCommands.insert(mPendingCommands.begin(), HeldCommand::Retain(command));
        return true;
    }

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
    qndd::HandLifeLockToPlugin(std::move(lifeLock), request);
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
    mLaunchLogPrefix = command || !mPendingCommands.empty() ? "" : "unproxyIfNeeded, ";
    mLaunchLockPath = instrumentLock;
    const bool settling = changeState(InstanceState::Settling);
    QND_ASSERT(settling, "a launch forks only from a state that may settle");
    if (command && !unproxy)
        mPendingCommands.insert(mPendingCommands.begin(), HeldCommand::Retain(command));
    return true;
}

bool DevicePluginInstance::waitForPreviousPlugin()
{
    QNLogInfo("[DevicePluginInstance] {%p} - the instrument's previous plug-in has not let go of it yet; the "
              "launch waits for its end {%s}\n",
              static_cast<void*>(this), mHardwarePath.c_str());
    return changeState(InstanceState::PreviousWait);
}

void DevicePluginInstance::launchFailedBeforeFork()
{
    // What waited is answered whether or not the way back is refused: the launch failed.
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    QNLogError("[DevicePluginInstance] {%p}  - failed to launch {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    enterProxy(ProxyNotice::Status);
    answerFailedLaunch(waiting);
}

void DevicePluginInstance::launchSettled()
{
    QNLogDebug("[DevicePluginInstance] {%p} - opening wait lock\n", static_cast<void*>(this));
    if (changeState(InstanceState::LockPoll)) // opens the lock, polled from now on
        pollLaunchLock();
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
        // A child that could not become the console user, or would have been within that user's
        // reach as it started, is the same failure as no user.
        mLastLaunchErrorCode = userChangeFailed ? kLaunchErrorForkFailed : kLaunchErrorNotRunning;
        mLaunchFailure = userChangeFailed && !startedWithinReach()
                             ? "the instrument's plug-in could not run as the console user (" + failure + ")"
                             : notServedReason();
        launchEnded(false);
        return;
    }
    QNLogDebug("[DevicePluginInstance] {%p} - child is running, plugin launched ok\n",
               static_cast<void*>(this));
    mLastLaunchErrorCode = 0;
    // The process's end is watched from here on (connect wait, ready), and an attach still
    // locked is polled.
    launchEnded(true);
}

void DevicePluginInstance::launchEnded(bool launched)
{
    const char* prefix = std::exchange(mLaunchLogPrefix, "");
    if (launched) {
        QNLogDebug("[DevicePluginInstance] {%p} - %splugin launched ok {%s}\n", static_cast<void*>(this),
                   prefix, mHardwarePath.c_str());
        mRelaunched = false;
        // Refused: it stays in verify, its commands waiting, until it is stopped or lost.
        if (mConnection) {
            if (changeState(InstanceState::Ready))
                forwardPendingCommands();
        } else {
            changeState(InstanceState::ConnectWait); // what waits, waits up to the connect time-out
        }
        return;
    }
    // What waited for it, and what it took while it connected during the launch and did not
    // answer before it ended.
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    for (HeldCommand& command : mUnanswered)
        waiting.push_back(std::move(command));
    mUnanswered.clear();
    // Killed while it started, the instrument may well be fine: once more for what waits.
    if (relaunchForWaiting(waiting))
        return;
    mRelaunched = false;
    QNLogError("[DevicePluginInstance] {%p} - %sfailed to launch {%s}\n", static_cast<void*>(this), prefix,
               mHardwarePath.c_str());
    // What waited is answered whether or not the way back is refused: the launch failed.
    enterProxy(ProxyNotice::Status);
    answerFailedLaunch(waiting);
}

void DevicePluginInstance::attachFailed()
{
    QNLogError(
        "[DevicePluginInstance] {%p} - plugin process %d left before it attached its instrument {%s}\n",
        static_cast<void*>(this), processIdentifier(), mHardwarePath.c_str());
    beginStop(InstanceState::AttachFailed);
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
    mLastLaunchErrorCode = kLaunchErrorNotRunning;
    mLaunchFailure = notServedReason();
    enterProxy(ProxyNotice::Status); // refused or not, what it left is answered
    answerFailedLaunch(waiting);
}

// Commands wait for a plug-in that runs but has not connected yet, up to the connect time-out.
void DevicePluginInstance::connectTimedOut()
{
    QNLogError("[DevicePluginInstance] {%p} - plugin did not connect, answering its commands and "
               "ending it\n",
               static_cast<void*>(this));
    // Unbound, it could never take a command: the next one starts a plug-in that can.
    answerWaitingCommands("the instrument's plug-in did not connect to the hub");
    beginStop(InstanceState::Stopping);
}

// A plug-in that ends before it connected leaves no connection whose loss would tell:
// its instance is a proxy again, and the commands that waited for it get their answers.
void DevicePluginInstance::pluginProcessEnded()
{
    mProcess->waitForExit(0);
    QNLogError("[DevicePluginInstance] {%p} - plugin process %d ended before it connected\n",
               static_cast<void*>(this), mProcess->pid());
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    if (relaunchForWaiting(waiting))
        return;
    mRelaunched = false;
    // Up but never on the hub: it could not take the instrument, as a failed launch.
    mLastLaunchErrorCode = kLaunchErrorNotRunning;
    mLaunchFailure = notServedReason();
    enterProxy(ProxyNotice::Status); // refused or not, what waited is answered
    answerFailedLaunch(waiting);
}

bool DevicePluginInstance::startedWithinReach() const
{
    const std::optional<qndd::ChildStep> step = mProcess ? mProcess->childFailureStep() : std::nullopt;
    return step == qndd::ChildStep::ReadableProgram || step == qndd::ChildStep::DumpableAsUser;
}

std::string DevicePluginInstance::notServedReason() const
{
    // Whichever path saw its end first: a plug-in that would have been within the console
    // user's reach was never started.
    if (startedWithinReach())
        return "the instrument's plug-in was not started, since the console user could have traced it: " +
               mProcess->childFailure() + " (" + ProgramPath(mServices.executable) + ")";
    const std::string line = qndd::ReadLaunchReport(mLaunchReport);
    if (!line.empty())
        return line;
    // Ended by a signal without a word: killed, not refused by its instrument.
    if (const int signal = killedBySignal())
        return "its plug-in ended during its launch (killed by signal " + std::to_string(signal) + ")";
    return "the instrument's plug-in could not open the instrument or does not serve it";
}

int DevicePluginInstance::killedBySignal() const
{
    const std::optional<int> status = mProcess ? mProcess->exitStatus() : std::nullopt;
    return status && *status > 128 && mProcess->childFailure().empty() ? *status - 128 : 0;
}

bool DevicePluginInstance::relaunchForWaiting(std::vector<HeldCommand>& waiting)
{
    if (mRelaunched || waiting.empty() || !killedBySignal())
        return false;
    QNLogError("[DevicePluginInstance] {%p} - plugin process %d was killed during its launch (signal %d); "
               "launching it again for the %zu commands that wait {%s}\n",
               static_cast<void*>(this), processIdentifier(), killedBySignal(), waiting.size(),
               mHardwarePath.c_str());
    if (!enterProxy(ProxyNotice::None))
        return false;
    mRelaunched = true;
    mPendingCommands = std::move(waiting);
    waiting.clear();
    if (launchWithCommand(nullptr))
        return true;
    waiting = std::exchange(mPendingCommands, {});
    return false;
}

void DevicePluginInstance::unproxyIfNeeded()
{
    if (mState != qndd::InstanceState::Proxy)
        return;
    QNLogDebug("[DevicePluginInstance] {%p} - unproxyIfNeeded {%s}\n", static_cast<void*>(this),
               mHardwarePath.c_str());
    if (launchWithCommand(nullptr))
        return; // its outcome comes when the launch's waits are over (launchEnded)
    QNLogError("[DevicePluginInstance] {%p} - unproxyIfNeeded, failed to launch {%s}\n",
               static_cast<void*>(this), mHardwarePath.c_str());
    postDeviceStatus();
}
