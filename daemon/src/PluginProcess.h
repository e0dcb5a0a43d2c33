#pragma once

// Starting and stopping a plug-in host process safely from a multi-threaded root daemon.
//
// The child is started by a ChildLaunch (qndd/ChildLaunch.h), which says what reaches it: the
// argument vector and environment worked out before fork, its standard descriptors and the
// ones handed to it, the usual descriptor limit, the console user (each step fatal on failure).
//
// The process is held by a pidfd: signals reach that process and no other, even after it
// has been reaped and its number reused, and every wait has a deadline.

#include "QuenraDevice/LaunchCodes.h"
#include "QuenraDevice/UniqueFd.h"
#include "qndd/ChildLaunch.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qndd {

// The exit status of a child that could not become the plug-in (no user change, no exec).
constexpr int kLaunchChildFailureStatus = QuenraDevice::kLaunchErrorFailed;

// A plug-in host: the daemon's own program by default. Handed on (HandLocksToPlugin,
// HandLaunchReportToPlugin): the lock files only the daemon may open, then the report pipe.
// Started as another user, it is out of that user's reach from its exec to its end: the
// program must be one that user cannot read (see ChildLaunchRequest::executeOnly).
struct PluginLaunchRequest : ChildLaunchRequest
{
    PluginLaunchRequest()
    {
        executable = "/proc/self/exe";
        executeOnly = true;
        failureStatus = kLaunchChildFailureStatus & 0xff;
    }
};

// A file in a folder the daemon owns, handed to the plug-in's user: made when missing
// (mode 0644, never through a symlink), and given to `uid` when it is a plain file with
// one link. False (errno set) otherwise.
bool PrepareFileForUser(const std::string& path, bool changeOwner, uid_t uid, gid_t gid);

class PluginProcess
{
public:
    // Starts the process; null when fork fails (`error` then holds errno). A child that
    // cannot drop to the user or exec ends at once with kLaunchChildFailureStatus; its
    // reason is then in childFailure().
    static std::unique_ptr<PluginProcess> Launch(const PluginLaunchRequest& request, int& error);

    ~PluginProcess();
    PluginProcess(const PluginProcess&) = delete;
    PluginProcess& operator=(const PluginProcess&) = delete;

    pid_t pid() const { return mPid; }
    // Readable once the process has ended (to watch on a run loop).
    int pidfd() const { return mPidFd; }
    // Still running (not yet ended, whoever reaped it).
    bool isRunning() const;
    // Sends `signal` to this process only; false when it has ended or the signal failed.
    bool sendSignal(int signal) const;
    // Waits up to `seconds` for the end; true when it ended. Reaps it when it is our child
    // and nobody else has; its status then in exitStatus().
    bool waitForExit(double seconds);
    // The exit status (WEXITSTATUS) or 128 + signal, once known.
    std::optional<int> exitStatus() const { return mExitStatus; }
    // Another part of the daemon reaped the process (waitpid on every child): its wait status.
    void noteReaped(int waitStatus);
    // Why the child failed before exec ("setuid: Operation not permitted"), or empty.
    const std::string& childFailure() const { return mChildFailure; }
    // The step it failed at, when it did.
    std::optional<ChildStep> childFailureStep() const { return mChildFailureStep; }
    // Checks the report pipe without waiting: true once the exec is known to have happened
    // or failed. Waits up to `seconds` for that.
    bool waitForExec(double seconds);

private:
    PluginProcess(std::unique_ptr<ChildLaunch> launch, int pidfd)
        : mLaunch(std::move(launch)), mPid(mLaunch->pid()), mPidFd(pidfd)
    {
    }
    void reap();

    std::unique_ptr<ChildLaunch> mLaunch; // the child's report pipe until it is read
    pid_t mPid;
    int mPidFd;
    std::optional<int> mExitStatus;
    std::string mChildFailure;
    std::optional<ChildStep> mChildFailureStep;
};

} // namespace qndd
