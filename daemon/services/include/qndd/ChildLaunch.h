#pragma once

// Starting a program from a process that may run as root and may have other threads: the
// plug-in host, the console user's notifier, the system's package installer.
//
// Everything the child needs is worked out before fork: the argument vector and environment,
// the user, group and supplementary groups to take, its standard descriptors and the ones
// handed to it. Between fork and exec the child only makes async-signal-safe calls, always in
// this order: an empty signal mask and default dispositions; its standard descriptors, the
// report pipe at 3 and the handed-on descriptors from 4; every other descriptor closed; the
// usual descriptor limit (a daemon raises its own for its clients); the groups, the group and
// the user, then the proof that the user took and that root cannot come back; for a program
// kept out of its user's reach, the proof that the kernel will start it non-dumpable; its
// folder; exec.
// Each step is fatal on failure: the child writes the step and errno to the report pipe (closed
// at exec) and ends, so the parent learns why it never ran.

#include "qnd/UniqueFd.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qndd {

// Where the child finds the descriptors handed to it (3 is the report pipe until exec).
constexpr int kFirstHandedOnDescriptor = 4;
constexpr std::size_t kMostHandedOnDescriptors = 8;
// The descriptor limit every child starts with (select() in a program's libraries stops there).
constexpr rlim_t kChildDescriptorLimit = 1024;

struct ChildLaunchRequest
{
    std::string executable;
    std::vector<std::string> arguments;   // argument 0 included
    std::vector<std::string> environment; // "NAME=value", all the child gets
    // The user to become (the caller must be root): its groups resolved before, with
    // ListUserGroups.
    bool changeUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    // With a user change: the program is kept out of its user's reach from its first
    // instruction. The kernel starts a program that its user cannot read non-dumpable (as it
    // does a set-user-id one), and no process of that user may then trace it, read its memory
    // or take its descriptors; the child checks before exec that the program is unreadable to
    // the user and that the change left it non-dumpable, and ends otherwise. Nothing of the
    // kind without a user change: the program then runs as the caller's own user.
    bool executeOnly = false;
    // Standard input: /dev/null unless inherited.
    bool inheritInput = false;
    // Standard output and error: the parent's own when inherited; else `outputPath`
    // (appended to, never through a symlink), or /dev/null when it is empty or cannot be opened.
    bool inheritOutput = false;
    std::string outputPath;
    // Open files the child keeps, at kFirstHandedOnDescriptor onwards in this order (at most
    // kMostHandedOnDescriptors).
    std::vector<qnd::UniqueFd> handedOn;
    // The soft descriptor limit, lowered to this when above it.
    rlim_t descriptorLimit = kChildDescriptorLimit;
    // Where the program works (or "/" when it cannot); empty: the parent's folder.
    std::string workingFolder;
    // The exit status of a child that never reached its program.
    int failureStatus = 127;
};

// The supplementary groups of user `name` (with `gid`, its own group). False when they cannot
// be listed: a launch then refuses, since a guess could leave the child in a group of the
// parent's, or out of one the user relies on.
bool ListUserGroups(const std::string& name, gid_t gid, std::vector<gid_t>& groups);

// The step at which a child ended before its program ran.
enum class ChildStep : int
{
    Descriptors = 1,
    Setgroups,
    Setgid,
    Setuid,
    IdentityProof,
    Exec,
    HandedOn,
    ReadableProgram, // executeOnly: the user could read the program
    DumpableAsUser,  // executeOnly: the system leaves a process that changed user dumpable
};

struct ChildFailure
{
    ChildStep step;
    int error;

    // "setuid: Operation not permitted"
    std::string describe() const;
};

// One started child: its process id and the read end of its report pipe. The caller reaps
// it; dropping the launch neither signals nor waits for the child.
class ChildLaunch
{
public:
    // Forks a child that runs `request`; null with `error` (errno) when it could not be forked
    // or prepared (EINVAL: too many descriptors to hand on).
    static std::unique_ptr<ChildLaunch> Start(const ChildLaunchRequest& request, int& error);

    ChildLaunch(const ChildLaunch&) = delete;
    ChildLaunch& operator=(const ChildLaunch&) = delete;

    pid_t pid() const { return mPid; }
    // Waits up to `seconds` (negative: as long as it takes) to learn whether the program
    // runs: true once the report pipe was read (the exec happened, or failure() says why not).
    bool waitForExec(double seconds);
    // Why the child ended before its program ran, once waitForExec has learned it.
    const std::optional<ChildFailure>& failure() const { return mFailure; }

private:
    ChildLaunch(pid_t pid, qnd::UniqueFd report) : mPid(pid), mReport(std::move(report)) {}

    pid_t mPid;
    qnd::UniqueFd mReport; // invalid once read
    std::optional<ChildFailure> mFailure;
};

} // namespace qndd
