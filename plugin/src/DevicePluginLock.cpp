// DevicePlugin's device lock: who holds it, the one rule that decides which commands pass
// it, the Lock and Unlock commands, and the timer that ends a lock whose holder went quiet.

#include "QuenraDevice/DevicePlugin.h"

#include "DevicePluginSupport.h"

#include "QuenraDevice/HandedLock.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/RunLoop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace QuenraDevice {

bool DevicePlugin::lockRefuses(const Command& command)
{
    const char* name = command.name();
    if (std::strcmp(name, DevicePluginCommandKillInstanceNow) == 0 ||
        std::strcmp(name, DevicePluginCommandDieAQuickDeath) == 0)
        return lockRefusesEnding(command);
    return checkLockAndRespondAccordinglyForCommand(command);
}

bool DevicePlugin::checkLockAndRespondAccordinglyForCommand(const Command& command)
{
    const std::string holder = lockHolder();
    if (holder.empty())
        return false;
    // The instrument's own commands pass any lock; a client that merely claims to be
    // the instrument does not.
    if (fromInstrument(command))
        return false;
    const std::string sender = SenderOf(command);
    if (!sender.empty() && sender == holder) {
        startLockTimer();
        return false;
    }
    const char* name = command.name();
    for (const char* open : {DevicePluginCommandGetCommands, DevicePluginCommandPoll, DevicePluginCommandpoll,
                             DevicePluginCommandStatus})
        if (std::strcmp(name, open) == 0)
            return false;
    return true;
}

bool DevicePlugin::lockRefusesEnding(const Command& command)
{
    // While the device is locked, only the lock holder, the daemon and this process may
    // end it; anyone else is told that the device is locked.
    const std::string holder = lockHolder();
    if (holder.empty())
        return false;
    const std::string sender = SenderOf(command);
    const bool fromDaemon = QNProcessIdentifierGetProcessID(sender.c_str()) == getppid();
    return sender != holder && !fromDaemon && !isOwnCommand(command);
}

bool DevicePlugin::isLocked()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    return !mLockHolder.empty();
}

std::string DevicePlugin::lockHolder()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    return mLockHolder;
}

void DevicePlugin::setLockHolder(const std::string& holder, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    mLockHolder = holder;
    mLockHolderName = holder.empty() ? std::string() : name;
}

double DevicePlugin::lockSeconds()
{
    return std::min(30.0, std::max(0.0, timeoutForLockInSeconds()));
}

std::string DevicePlugin::lockedMessage()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    const int pid = QNProcessIdentifierGetProcessID(mLockHolder.c_str());
    const std::string program = mLockHolderName.empty() ? "another program" : mLockHolderName;
    const double seconds = lockSeconds();
    return "The device is locked by " + program + " (process " + std::to_string(pid) +
           ") until it unlocks the device or has sent nothing for " +
           std::to_string(static_cast<int>(seconds)) + " s";
}

// ---- The Lock and Unlock commands ----

DevicePlugin::Reply DevicePlugin::answerLock(Command& command, MutableResponse& response)
{
    const std::string sender = SenderOf(command);
    if (sender.empty()) {
        // Nobody to hold it: answering 0 would report a lock that does not exist.
        response.setCode(kQNErrorDeviceLocked);
        response.setMessage("The command has no sender that could hold the lock");
        return Reply::kRefused;
    }
    setLockHolder(sender, SenderNameOf(command));
    startLockTimer();
    announceStatus();
    return Reply::kDispatcher;
}

DevicePlugin::Reply DevicePlugin::answerUnlock(Command& command, MutableResponse&)
{
    const std::string sender = SenderOf(command);
    if (!sender.empty() && sender == lockHolder()) {
        setLockHolder(std::string());
        killLockTimer();
    }
    announceStatus();
    return Reply::kDispatcher;
}

// ---- The lock's timer ----

void DevicePlugin::startLockTimer()
{
    startLockTimerFor(lockSeconds());
}

void DevicePlugin::startLockTimerFor(double seconds)
{
    killLockTimer();
    std::shared_ptr<DevicePlugin> self = retainedSelf();
    mLockTimer = RunLoop::Main().addTimer(seconds, 0, [self] {
        std::shared_ptr<DevicePlugin> keep = self;
        deviceLockTimerCallback(keep.get());
    });
}

void DevicePlugin::takeOverHandedLock()
{
    const std::optional<HandedLock> handed = DecodeHandedLock(std::getenv(kHandedLockVariable));
    // Read once: nothing this process starts inherits it.
    ::unsetenv(kHandedLockVariable);
    if (!handed)
        return;
    const double left = lockSeconds() - handed->secondsSinceRenewed;
    if (left <= 0) {
        QNLogInfo("[DevicePlugin::takeOverHandedLock] - the lock of %s ran out before this process started\n",
                  handed->holder.c_str());
        return;
    }
    QNLogInfo("[DevicePlugin::takeOverHandedLock] - the device stays locked by %s (%s) for %.1f s\n",
              handed->holderName.c_str(), handed->holder.c_str(), left);
    setLockHolder(handed->holder, handed->holderName);
    startLockTimerFor(left);
}

void DevicePlugin::killLockTimer()
{
    std::shared_ptr<RunLoopTimer> timer = std::move(mLockTimer);
    if (timer)
        timer->invalidate();
}

void DevicePlugin::deviceLockTimerCallback(DevicePlugin* plugin)
{
    QNLogDebug("[DevicePlugin::deviceLockTimerCallback] - the device lock has expired\n");
    plugin->killLockTimer();
    plugin->setLockHolder(std::string());
    plugin->announceStatus();
}

} // namespace QuenraDevice
