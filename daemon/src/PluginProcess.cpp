/*
 * Prepares files for a plug-in's user and runs a plug-in host process held by a pidfd. Launch
 * starts a ChildLaunch, then opens a pidfd on its pid; that descriptor drives the running check,
 * the signals and the timed wait. The exit status comes either from reap, through waitid on the
 * pidfd, or from noteReaped when the daemon's own reaper collected the child; the first one
 * recorded is kept. Once reaped, the child's pre-exec failure is read through waitForExec.
 */
#include "PluginProcess.h"

#include "QuenraDevice/SteadyClock.h"
#include "QuenraDevice/UniqueFd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

namespace qndd {

namespace {

int PidfdOpen(pid_t pid)
{
    // Returns -1 with errno set on failure.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace

bool PrepareFileForUser(const std::string& path, bool changeOwner, uid_t uid, gid_t gid)
{
    QuenraDevice::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644));
    if (fd.get() < 0)
        return false;
    struct stat info
    {
    };
    if (::fstat(fd.get(), &info) != 0)
        return false;
    // A hard link to another file must never be handed over.
    if (!S_ISREG(info.st_mode) || info.st_nlink != 1) {
        errno = EPERM;
        return false;
    }
    if (changeOwner && (info.st_uid != uid || info.st_gid != gid) && ::fchown(fd.get(), uid, gid) != 0)
        return false;
    // Masking with 07777 also catches setuid or sticky bits, so any mode but exactly 0644 is
    // reset.
    if ((info.st_mode & 07777) != 0644 && ::fchmod(fd.get(), 0644) != 0)
        return false;
    return true;
}

std::unique_ptr<PluginProcess> PluginProcess::Launch(const PluginLaunchRequest& request, int& error)
{
    std::unique_ptr<ChildLaunch> launch = ChildLaunch::Start(request, error);
    if (!launch)
        return nullptr;
    // Nothing reaps on another thread, and the main loop's reaper runs on this one: the
    // pid still names our child here.
    const int pidfd = PidfdOpen(launch->pid());
    // The child is killed and reaped here so that no child stays behind untracked.
    if (pidfd < 0) {
        error = errno;
        ::kill(launch->pid(), SIGKILL);
        ::waitpid(launch->pid(), nullptr, 0);
        return nullptr;
    }
    return std::unique_ptr<PluginProcess>(new PluginProcess(std::move(launch), pidfd));
}

PluginProcess::~PluginProcess()
{
    ::close(mPidFd);
}

bool PluginProcess::isRunning() const
{
    pollfd entry{mPidFd, POLLIN, 0};
    // A pidfd turns readable when its process ends, so a zero-timeout poll returning 0 means still
    // running.
    return ::poll(&entry, 1, 0) == 0;
}

bool PluginProcess::sendSignal(int signal) const
{
    return ::syscall(SYS_pidfd_send_signal, mPidFd, signal, nullptr, 0) == 0;
}

bool PluginProcess::waitForExit(double seconds)
{
    const QuenraDevice::SteadyClock& clock = QuenraDevice::SteadyClock::Real();
    const auto deadline = clock.now() + QuenraDevice::SteadyClock::After(seconds > 0 ? seconds : 0);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
        pollfd entry{mPidFd, POLLIN, 0};
        // Remaining milliseconds, capped at INT_MAX; 0 once the deadline has passed, which still
        // gives one last check.
        const int ready =
            ::poll(&entry, 1, static_cast<int>(left > 0 ? std::min<long long>(left, INT_MAX) : 0));
        if (ready > 0) {
            reap();
            return true;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void PluginProcess::noteReaped(int waitStatus)
{
    if (!mExitStatus)
        mExitStatus = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

void PluginProcess::reap()
{
    siginfo_t info{};
    // WNOHANG with si_pid 0 means not yet reapable; if another part of the daemon already reaped
    // the child, waitid fails and the status comes from noteReaped.
    if (!mExitStatus &&
        ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(mPidFd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0)
        mExitStatus = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // Why it never reached its program is read whoever reaped it (the daemon's reaper may have).
    waitForExec(0);
}

bool PluginProcess::waitForExec(double seconds)
{
    if (!mLaunch->waitForExec(seconds))
        return false;
    if (mLaunch->failure()) {
        mChildFailure = mLaunch->failure()->describe();
        mChildFailureStep = mLaunch->failure()->step;
    }
    return true;
}

} // namespace qndd
