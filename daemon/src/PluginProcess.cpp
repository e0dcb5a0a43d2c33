#include "PluginProcess.h"

#include "QuenraDevice/UniqueFd.h"

#include "QuenraDevice/RunLoop.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

namespace qndd {

namespace {

int PidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// What the child reports through its pipe before it ends: the failing step and errno.
struct ChildReport
{
    int step;
    int error;
};

enum ChildStep
{
    kStepDescriptors = 1,
    kStepSetgroups,
    kStepSetgid,
    kStepSetuid,
    kStepVerify,
    kStepExec,
    kStepHandedOn,
};

const char* StepName(int step)
{
    switch (step) {
    case kStepDescriptors:
        return "standard descriptors";
    case kStepSetgroups:
        return "setgroups";
    case kStepSetgid:
        return "setgid";
    case kStepSetuid:
        return "setuid";
    case kStepVerify:
        return "identity check";
    case kStepExec:
        return "execve";
    case kStepHandedOn:
        return "handed-on descriptors";
    default:
        return "unknown step";
    }
}

// Only async-signal-safe calls from here to exec: the parent may have other threads,
// whose locks (allocator, logging, stdio) a forked child must never touch.
[[noreturn]] void ChildFail(int reportFd, int step)
{
    const ChildReport report{step, errno};
    (void)!::write(reportFd, &report, sizeof report);
    _exit(kLaunchChildFailureStatus & 0xff);
}

void CloseFrom(int lowest, int keep)
{
    // close_range leaves `keep` alone when it is below `lowest`; the report pipe is moved
    // there first.
    if (::syscall(SYS_close_range, static_cast<unsigned>(lowest), ~0U, 0) == 0)
        return;
    const long limit = ::sysconf(_SC_OPEN_MAX);
    for (long fd = lowest; fd < (limit > 0 ? limit : 65536); ++fd)
        if (fd != keep)
            ::close(static_cast<int>(fd));
}

[[noreturn]] void RunChild(const PluginLaunchRequest& request, char* const* argv, char* const* envp, int inFd,
                           int outFd, int reportFd)
{
    QuenraDevice::RunLoop::UnblockSignalsForChild();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Ignored signals stay ignored across exec (SIGPIPE is ignored in the daemon).
    struct sigaction defaults
    {
    };
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &defaults, nullptr);

    // The handed-on descriptors go above the places they take, so that putting one in
    // place never closes another.
    const std::size_t handedOnCount = request.handedOn.size();
    const int handedOnEnd = kFirstHandedOnDescriptor + static_cast<int>(handedOnCount);
    int lifted[kMostHandedOnDescriptors];
    for (std::size_t i = 0; i < handedOnCount; ++i)
        if ((lifted[i] = ::fcntl(request.handedOn[i].get(), F_DUPFD, handedOnEnd)) < 0)
            ChildFail(reportFd, kStepHandedOn);

    // Standard descriptors first, then the report pipe to descriptor 3 and the handed-on
    // ones after it; every other descriptor is closed.
    if (reportFd <= 2)
        reportFd = ::fcntl(reportFd, F_DUPFD_CLOEXEC, 10);
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0)
        ChildFail(reportFd, kStepDescriptors);
    if (reportFd != 3) {
        if (::dup2(reportFd, 3) < 0)
            ChildFail(reportFd, kStepDescriptors);
        reportFd = 3;
    }
    ::fcntl(reportFd, F_SETFD, FD_CLOEXEC);
    for (std::size_t i = 0; i < handedOnCount; ++i)
        if (::dup2(lifted[i], kFirstHandedOnDescriptor + static_cast<int>(i)) < 0)
            ChildFail(reportFd, kStepHandedOn);
    CloseFrom(handedOnEnd, reportFd);
    // The daemon raised its own descriptor limit for its clients; a plug-in (and the select()
    // of an instrument's library) gets the usual one.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > 1024) {
        files.rlim_cur = 1024;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    if (request.changeUser) {
        if (::setgroups(request.groups.size(), request.groups.data()) != 0)
            ChildFail(reportFd, kStepSetgroups);
        if (::setgid(request.gid) != 0)
            ChildFail(reportFd, kStepSetgid);
        if (::setuid(request.uid) != 0)
            ChildFail(reportFd, kStepSetuid);
        // No way back to root may remain.
        if (::getuid() != request.uid || ::geteuid() != request.uid || ::getegid() != request.gid ||
            (request.uid != 0 && ::setuid(0) == 0)) {
            errno = EPERM;
            ChildFail(reportFd, kStepVerify);
        }
    }
    ::execve(request.executable.c_str(), argv, envp);
    ChildFail(reportFd, kStepExec);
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
    if ((info.st_mode & 07777) != 0644 && ::fchmod(fd.get(), 0644) != 0)
        return false;
    return true;
}

std::unique_ptr<PluginProcess> PluginProcess::Launch(const PluginLaunchRequest& request, int& error)
{
    error = 0;
    if (request.handedOn.size() > kMostHandedOnDescriptors) {
        error = EINVAL;
        return nullptr;
    }
    std::vector<std::string> arguments = request.arguments;
    std::vector<std::string> environment = request.environment;
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    QuenraDevice::UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    QuenraDevice::UniqueFd out(
        request.outputPath.empty()
            ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
            : ::open(request.outputPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0)
        out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    int pipeFds[2];
    if (in.get() < 0 || out.get() < 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = errno ? errno : EMFILE;
        return nullptr;
    }
    QuenraDevice::UniqueFd reportRead(pipeFds[0]);
    QuenraDevice::UniqueFd reportWrite(pipeFds[1]);

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        return nullptr;
    }
    if (pid == 0)
        RunChild(request, argv.data(), envp.data(), in.get(), out.get(), reportWrite.get());

    // Nothing reaps on another thread, and the main loop's reaper runs on this one: the
    // pid still names our child here.
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0) {
        error = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return nullptr;
    }
    return std::unique_ptr<PluginProcess>(new PluginProcess(pid, pidfd, reportRead.release()));
}

PluginProcess::~PluginProcess()
{
    if (mReportFd >= 0)
        ::close(mReportFd);
    ::close(mPidFd);
}

bool PluginProcess::isRunning() const
{
    pollfd entry{mPidFd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 0;
}

bool PluginProcess::sendSignal(int signal) const
{
    return ::syscall(SYS_pidfd_send_signal, mPidFd, signal, nullptr, 0) == 0;
}

bool PluginProcess::waitForExit(double seconds)
{
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(seconds > 0 ? seconds : 0));
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        pollfd entry{mPidFd, POLLIN, 0};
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

void PluginProcess::reap()
{
    if (mExitStatus)
        return;
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(mPidFd), &info, WEXITED | WNOHANG) == 0 &&
        info.si_pid != 0)
        mExitStatus = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    waitForExec(0);
}

bool PluginProcess::waitForExec(double seconds)
{
    if (mReportFd < 0)
        return true;
    pollfd entry{mReportFd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(seconds * 1000)) <= 0)
        return false;
    ChildReport report{};
    const ssize_t got = ::read(mReportFd, &report, sizeof report);
    if (got == static_cast<ssize_t>(sizeof report))
        mChildFailure = std::string(StepName(report.step)) + ": " + std::strerror(report.error);
    ::close(mReportFd);
    mReportFd = -1;
    return true;
}

} // namespace qndd
