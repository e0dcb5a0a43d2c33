#pragma once

// Starting and stopping a plug-in host process safely from a multi-threaded root daemon.
//
// Everything the child needs is worked out in the parent before fork: the program, its
// argument vector and environment, the user, group and supplementary groups to take, and
// the descriptors for its standard input and output. Between fork and exec the child
// only makes async-signal-safe calls: it resets the signal mask and dispositions, puts
// its standard descriptors and the ones handed to it in place, closes every other
// descriptor it inherited (no hub socket reaches a plug-in), drops to the user (each step
// fatal on failure) and execs.
//
// The process is held by a pidfd: signals reach that process and no other, even after it
// has been reaped and its number reused, and every wait has a deadline.

#include "QuenraDevice/LaunchCodes.h"
#include "QuenraDevice/UniqueFd.h"

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qndd {

// The exit status of a child that could not become the plug-in (no user change, no exec).
constexpr int kLaunchChildFailureStatus = QuenraDevice::kLaunchErrorFailed;
// Where the child finds the descriptors handed to it (3 is the report pipe until exec).
constexpr int kFirstHandedOnDescriptor = 4;
constexpr std::size_t kMostHandedOnDescriptors = 8;

struct PluginLaunchRequest
{
    std::string executable = "/proc/self/exe";
    std::vector<std::string> arguments;   // argument 0 included
    std::vector<std::string> environment; // "NAME=value"
    bool changeUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // the supplementary groups, resolved in the parent
    std::string outputPath;    // standard output and error; empty: /dev/null
    // Open files the child keeps, at kFirstHandedOnDescriptor onwards in this order (at
    // most kMostHandedOnDescriptors): the lock files only the daemon may open.
    std::vector<QuenraDevice::UniqueFd> handedOn;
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
    // Why the child failed before exec ("setuid: Operation not permitted"), or empty.
    const std::string& childFailure() const { return mChildFailure; }
    // Checks the report pipe without waiting: true once the exec is known to have happened
    // or failed. Waits up to `seconds` for that.
    bool waitForExec(double seconds);

private:
    PluginProcess(pid_t pid, int pidfd, int reportFd) : mPid(pid), mPidFd(pidfd), mReportFd(reportFd) {}
    void reap();

    pid_t mPid;
    int mPidFd;
    int mReportFd; // the read end of the child's report pipe, -1 once read
    std::optional<int> mExitStatus;
    std::string mChildFailure;
};

} // namespace qndd
