#include "PluginLocks.h"

#include "qnd/common/GlobalLock.h"

#include "QuenraDevice/QNLog.h"

#include "QuenraDevice/LaunchCodes.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qndd {

namespace {

// Only the daemon names the descriptors it hands on, never its own environment: any copy
// of `name` goes, and `value` (when not empty) takes its place.
void SetLaunchVariable(std::vector<std::string>& environment, const std::string& name,
                       const std::string& value)
{
    const std::string prefix = name + "=";
    environment.erase(std::remove_if(environment.begin(), environment.end(),
                                     [&](const std::string& entry) { return entry.rfind(prefix, 0) == 0; }),
                      environment.end());
    if (!value.empty())
        environment.push_back(prefix + value);
}

// The process that took the flock now held on the file of `info`, as the kernel lists it
// (/proc/locks); 0 when none is listed or the kernel no longer knows that process.
pid_t FlockHolder(const struct stat& info)
{
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, where;
        long pid = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has "->" first.
        if (!(fields >> number >> kind >> advisory >> access >> pid >> where) || kind != "FLOCK")
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) == 3 &&
            major == major(info.st_dev) && minor == minor(info.st_dev) && inode == info.st_ino)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

} // namespace

void HandLocksToPlugin(const std::vector<std::string>& names, PluginLaunchRequest& request)
{
    std::string descriptors;
    for (const std::string& name : names) {
        if (request.handedOn.size() >= kMostHandedOnDescriptors)
            break;
        QuenraDevice::UniqueFd lock = qn::GlobalLock::OpenToHandOn(name);
        if (!lock) {
            QNLogError("[HandLocksToPlugin] - lock file for '%s': %s\n", name.c_str(), std::strerror(errno));
            continue;
        }
        // The first is the instrument's: taken here, on the description the plug-in inherits,
        // the plug-in holds it from its first instruction until it lets go after attaching (or
        // ends), so the daemon's wait for it can never find it free before a slow plug-in has
        // taken it. Held by someone else (a plug-in still ending), it is left for the plug-in.
        if (&name == &names.front())
            ::flock(lock.get(), LOCK_EX | LOCK_NB);
        if (!descriptors.empty())
            descriptors += ",";
        descriptors += std::to_string(kFirstHandedOnDescriptor + static_cast<int>(request.handedOn.size()));
        request.handedOn.push_back(std::move(lock));
    }
    SetLaunchVariable(request.environment, qn::GlobalLock::kHandedOnVariable, descriptors);
}

std::string PluginLifeLockName(const std::string& hardwarePath)
{
    return hardwarePath + " (plug-in)";
}

QuenraDevice::UniqueFd TakePluginLifeLock(const std::string& hardwarePath, bool& busy)
{
    busy = false;
    const std::string name = PluginLifeLockName(hardwarePath);
    QuenraDevice::UniqueFd lock = qn::GlobalLock::OpenToHandOn(name);
    if (!lock) {
        // Someone else's file, a symlink or a FIFO in its place: whoever put it there may
        // hold the instrument, so it is never taken as free (PluginLifeLockRefusal says why).
        QNLogDebug("[HandLocksToPlugin] - lock file for '%s': %s\n", name.c_str(), std::strerror(errno));
        busy = true;
        return lock;
    }
    int result;
    do
        result = ::flock(lock.get(), LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    if (result == 0)
        return lock;
    if (errno == EWOULDBLOCK)
        busy = true;
    else
        QNLogError("[HandLocksToPlugin] - lock '%s': %s\n", name.c_str(), std::strerror(errno));
    return QuenraDevice::UniqueFd();
}

std::string PluginLifeLockRefusal(const std::string& hardwarePath)
{
    const std::string name = PluginLifeLockName(hardwarePath);
    const QuenraDevice::UniqueFd lock = qn::GlobalLock::OpenToHandOn(name);
    if (!lock) {
        const std::string why = std::strerror(errno);
        std::string path;
        qn::GlobalLock::EncodeMutexNameForPlatform(name, path);
        return "the instrument's plug-in lock file " + path + " cannot be opened (" + why +
               "), so the instrument counts as in use: remove that file, and keep QND_LOCK_DIR writable by "
               "qndd's user only";
    }
    struct stat info = {};
    const pid_t holder = ::fstat(lock.get(), &info) == 0 ? FlockHolder(info) : 0;
    if (holder > 0 && holder != ::getpid() && (::kill(holder, 0) == 0 || errno == EPERM))
        return "the instrument is served by a plug-in of another running daemon (process " +
               std::to_string(holder) +
               ") that shares this one's lock folder (QND_LOCK_DIR); it is not let go "
               "while that daemon runs";
    return "the instrument's previous plug-in has not let go of it (QND_LAUNCH_LOCK_WAIT); send it again "
           "once "
           "that plug-in has ended";
}

void HandLifeLockToPlugin(QuenraDevice::UniqueFd lock, PluginLaunchRequest& request)
{
    if (!lock || request.handedOn.size() >= kMostHandedOnDescriptors)
        return;
    const std::string prefix = std::string(qn::GlobalLock::kHandedOnVariable) + "=";
    std::string descriptors;
    for (const std::string& entry : request.environment)
        if (entry.rfind(prefix, 0) == 0)
            descriptors = entry.substr(prefix.size());
    if (!descriptors.empty())
        descriptors += ",";
    descriptors += std::to_string(kFirstHandedOnDescriptor + static_cast<int>(request.handedOn.size()));
    request.handedOn.push_back(std::move(lock));
    SetLaunchVariable(request.environment, qn::GlobalLock::kHandedOnVariable, descriptors);
}

QuenraDevice::UniqueFd HandLaunchReportToPlugin(PluginLaunchRequest& request)
{
    SetLaunchVariable(request.environment, QuenraDevice::kLaunchReportVariable, {});
    if (request.handedOn.size() >= kMostHandedOnDescriptors) {
        errno = EMFILE;
        return QuenraDevice::UniqueFd();
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return QuenraDevice::UniqueFd();
    QuenraDevice::UniqueFd readEnd(ends[0]);
    QuenraDevice::UniqueFd writeEnd(ends[1]);
    // Non-blocking on the daemon's end only: the plug-in's write stays an ordinary one.
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0)
        return QuenraDevice::UniqueFd();
    SetLaunchVariable(request.environment, QuenraDevice::kLaunchReportVariable,
                      std::to_string(kFirstHandedOnDescriptor + static_cast<int>(request.handedOn.size())));
    request.handedOn.push_back(std::move(writeEnd));
    return readEnd;
}

void HandDeviceLockToPlugin(const std::optional<QuenraDevice::HandedLock>& lock, PluginLaunchRequest& request)
{
    SetLaunchVariable(request.environment, QuenraDevice::kHandedLockVariable,
                      lock ? QuenraDevice::EncodeHandedLock(*lock) : std::string());
}

std::string ReadLaunchReport(const QuenraDevice::UniqueFd& report)
{
    if (!report)
        return {};
    // One write of at most PIPE_BUF bytes: all of it, or nothing.
    char buffer[PIPE_BUF];
    ssize_t got;
    do
        got = ::read(report.get(), buffer, sizeof buffer);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return {};
    std::string line(buffer, static_cast<std::size_t>(got));
    const std::size_t end = line.find('\n');
    if (end != std::string::npos)
        line.erase(end);
    return line;
}

} // namespace qndd
