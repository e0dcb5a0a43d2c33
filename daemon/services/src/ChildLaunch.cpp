#include "qndd/ChildLaunch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace qndd {

namespace {

// What the child writes to its report pipe before it ends.
struct Report
{
    int step;
    int error;
};

const char* StepName(ChildStep step)
{
    switch (step) {
    case ChildStep::Descriptors:
        return "standard descriptors";
    case ChildStep::Setgroups:
        return "setgroups";
    case ChildStep::Setgid:
        return "setgid";
    case ChildStep::Setuid:
        return "setuid";
    case ChildStep::IdentityProof:
        return "identity check";
    case ChildStep::Exec:
        return "execve";
    case ChildStep::HandedOn:
        return "handed-on descriptors";
    case ChildStep::ReadableProgram:
        return "the program can be read by the user it runs as (it must be execute-only for that user, "
               "as mode 0711 owned by root makes it)";
    case ChildStep::DumpableAsUser:
        return "the system leaves a process that changed user traceable by that user (fs.suid_dumpable "
               "is 1)";
    }
    return "unknown step";
}

// All the child reads, settled before fork: it allocates nothing and takes no lock.
struct Prepared
{
    const char* executable;
    char* const* argv;
    char* const* envp;
    int input;  // -1: inherited
    int output; // -1: inherited
    int report;
    const int* handedOn;
    int* lifted; // room for the handed-on descriptors' copies
    int handedOnCount;
    bool changeUser;
    bool executeOnly;
    uid_t uid;
    gid_t gid;
    const gid_t* groups;
    std::size_t groupCount;
    rlim_t descriptorLimit;
    rlim_t openBound;          // where closing one by one stops, without close_range
    const char* workingFolder; // null: stays
    int failureStatus;
};

// Only async-signal-safe calls from here to exec: the parent may have other threads, whose
// locks (allocator, logging, stdio) a forked child must never touch.
[[noreturn]] void ChildFails(const Prepared& child, int reportFd, ChildStep step)
{
    const Report report{static_cast<int>(step), errno};
    (void)!::write(reportFd, &report, sizeof report);
    _exit(child.failureStatus);
}

void CloseFrom(int lowest, rlim_t bound)
{
    if (::close_range(static_cast<unsigned>(lowest), ~0U, 0) == 0)
        return;
    for (rlim_t fd = static_cast<rlim_t>(lowest); fd < bound; ++fd)
        ::close(static_cast<int>(fd));
}

// A copy of `fd` at `lowest` or above (without close-on-exec), so that putting the kept
// descriptors in place never closes one of them.
int Lift(int fd, int lowest)
{
    return ::fcntl(fd, F_DUPFD, lowest);
}

[[noreturn]] void RunChild(const Prepared& child)
{
    // A new program starts with an empty signal mask and default actions: ignored signals
    // stay ignored across exec (the daemon ignores SIGPIPE).
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults
    {
    };
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            ::sigaction(signal, &defaults, nullptr);

    // Standard descriptors, the report pipe at 3 and the handed-on ones after it; every
    // other descriptor is closed (no hub socket, lock file or client reaches the program).
    const int end = kFirstHandedOnDescriptor + child.handedOnCount;
    int report = ::fcntl(child.report, F_DUPFD_CLOEXEC, end);
    if (report < 0)
        ChildFails(child, child.report, ChildStep::Descriptors);
    const int input = child.input >= 0 ? Lift(child.input, end) : -1;
    const int output = child.output >= 0 ? Lift(child.output, end) : -1;
    if ((child.input >= 0 && input < 0) || (child.output >= 0 && output < 0))
        ChildFails(child, report, ChildStep::Descriptors);
    for (int i = 0; i < child.handedOnCount; ++i)
        if ((child.lifted[i] = Lift(child.handedOn[i], end)) < 0)
            ChildFails(child, report, ChildStep::HandedOn);
    if ((input >= 0 && ::dup2(input, STDIN_FILENO) < 0) ||
        (output >= 0 && (::dup2(output, STDOUT_FILENO) < 0 || ::dup2(output, STDERR_FILENO) < 0)))
        ChildFails(child, report, ChildStep::Descriptors);
    if (::dup2(report, 3) < 0)
        ChildFails(child, report, ChildStep::Descriptors);
    report = 3;
    ::fcntl(report, F_SETFD, FD_CLOEXEC);
    for (int i = 0; i < child.handedOnCount; ++i)
        if (::dup2(child.lifted[i], kFirstHandedOnDescriptor + i) < 0)
            ChildFails(child, report, ChildStep::HandedOn);
    CloseFrom(end, child.openBound);

    // A daemon raises its own descriptor limit for its clients; its children get the usual one.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur > child.descriptorLimit) {
        files.rlim_cur = child.descriptorLimit;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    if (child.changeUser) {
        // Groups first, then the group, then the user: after setuid nothing else may change.
        if (::setgroups(child.groupCount, child.groups) != 0)
            ChildFails(child, report, ChildStep::Setgroups);
        if (::setgid(child.gid) != 0)
            ChildFails(child, report, ChildStep::Setgid);
        if (::setuid(child.uid) != 0)
            ChildFails(child, report, ChildStep::Setuid);
        // No way back to root may remain.
        if (::getuid() != child.uid || ::geteuid() != child.uid || ::getegid() != child.gid ||
            (child.uid != 0 && ::setuid(0) == 0)) {
            errno = EPERM;
            ChildFails(child, report, ChildStep::IdentityProof);
        }
        // The kernel decides at exec, under the user taken here: a program this user cannot
        // read starts non-dumpable (fs.suid_dumpable, 0 unless a system lowers it), and its
        // descriptors (the handed-on ones among them) are never within the user's reach.
        if (child.executeOnly) {
            if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1) {
                errno = EPERM;
                ChildFails(child, report, ChildStep::DumpableAsUser);
            }
            if (::access(child.executable, R_OK) == 0) {
                errno = EACCES;
                ChildFails(child, report, ChildStep::ReadableProgram);
            }
        }
    }
    if (child.workingFolder && ::chdir(child.workingFolder) != 0 && ::chdir("/") != 0) {
        // Not fatal: the program runs wherever it is.
    }
    ::execve(child.executable, child.argv, child.envp);
    ChildFails(child, report, ChildStep::Exec);
}

std::vector<char*> Vector(const std::vector<std::string>& texts)
{
    std::vector<char*> vector;
    vector.reserve(texts.size() + 1);
    for (const std::string& text : texts)
        vector.push_back(const_cast<char*>(text.c_str()));
    vector.push_back(nullptr);
    return vector;
}

} // namespace

bool ListUserGroups(const std::string& name, gid_t gid, std::vector<gid_t>& groups)
{
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(static_cast<std::size_t>(count));
        int found = count;
        if (::getgrouplist(name.c_str(), gid, groups.data(), &found) >= 0) {
            groups.resize(static_cast<std::size_t>(found));
            return true;
        }
        count = found > count ? found : count * 2;
    }
    groups.clear();
    return false;
}

std::string ChildFailure::describe() const
{
    // These two say all there is: no call failed.
    if (step == ChildStep::ReadableProgram || step == ChildStep::DumpableAsUser)
        return StepName(step);
    return std::string(StepName(step)) + ": " + std::strerror(error);
}

std::unique_ptr<ChildLaunch> ChildLaunch::Start(const ChildLaunchRequest& request, int& error)
{
    error = 0;
    if (request.executable.empty() || request.arguments.empty() ||
        request.handedOn.size() > kMostHandedOnDescriptors) {
        error = EINVAL;
        return nullptr;
    }
    const std::vector<char*> argv = Vector(request.arguments);
    const std::vector<char*> envp = Vector(request.environment);
    std::vector<int> handedOn;
    for (const qnd::UniqueFd& fd : request.handedOn)
        handedOn.push_back(fd.get());
    std::vector<int> lifted(handedOn.size());

    qnd::UniqueFd input;
    if (!request.inheritInput)
        input.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    qnd::UniqueFd output;
    if (!request.inheritOutput) {
        if (!request.outputPath.empty())
            output.reset(::open(request.outputPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC));
        if (!output)
            output.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
    int ends[2];
    if ((!request.inheritInput && !input) || (!request.inheritOutput && !output) ||
        ::pipe2(ends, O_CLOEXEC) != 0) {
        error = errno ? errno : EMFILE;
        return nullptr;
    }
    qnd::UniqueFd reportRead(ends[0]);
    qnd::UniqueFd reportWrite(ends[1]);

    rlimit files{};
    const rlim_t openBound = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                                 ? std::max<rlim_t>(files.rlim_cur, 1024)
                                 : 65536;
    const Prepared child{request.executable.c_str(),
                         argv.data(),
                         envp.data(),
                         input.get(),
                         output.get(),
                         reportWrite.get(),
                         handedOn.data(),
                         lifted.data(),
                         static_cast<int>(handedOn.size()),
                         request.changeUser,
                         request.executeOnly,
                         request.uid,
                         request.gid,
                         request.groups.data(),
                         request.groups.size(),
                         request.descriptorLimit,
                         openBound,
                         request.workingFolder.empty() ? nullptr : request.workingFolder.c_str(),
                         request.failureStatus & 0xff};

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        return nullptr;
    }
    if (pid == 0)
        RunChild(child);
    return std::unique_ptr<ChildLaunch>(new ChildLaunch(pid, std::move(reportRead)));
}

bool ChildLaunch::waitForExec(double seconds)
{
    if (!mReport)
        return true;
    const int timeout = seconds < 0 ? -1 : static_cast<int>(std::min(seconds * 1000, double(INT_MAX)));
    pollfd entry{mReport.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&entry, 1, timeout)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return false;
    // End of file: the pipe closed at exec. A report: the child ended before it.
    Report report{};
    ssize_t got;
    while ((got = ::read(mReport.get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof report))
        mFailure = ChildFailure{static_cast<ChildStep>(report.step), report.error};
    mReport.reset();
    return true;
}

} // namespace qndd
