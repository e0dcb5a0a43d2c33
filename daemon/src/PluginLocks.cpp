#include "PluginLocks.h"

#include "qnd/common/GlobalLock.h"

#include "QuenraDevice/QNLog.h"

#include "QuenraDevice/LaunchCodes.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
        QNLogError("[HandLocksToPlugin] - lock file for '%s': %s\n", name.c_str(), std::strerror(errno));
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
