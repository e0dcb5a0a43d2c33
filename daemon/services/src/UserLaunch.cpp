#include "QuenraDevice/UserLaunch.h"

#include "QuenraDevice/QNLog.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace QuenraDevice {

namespace {

// What the child reports through its pipe when it cannot go on. Only async-signal-
// safe calls happen between fork and exec: everything else is prepared before.
enum class ChildStep : int
{
    Stdin = 1,
    Groups,
    GroupId,
    UserId,
    StillRoot,
    Exec,
};

const char* stepText(ChildStep step)
{
    switch (step) {
    case ChildStep::Stdin:
        return "cannot give it an empty standard input";
    case ChildStep::Groups:
        return "cannot set the user's groups";
    case ChildStep::GroupId:
        return "cannot set the user's group";
    case ChildStep::UserId:
        return "cannot set the user";
    case ChildStep::StillRoot:
        return "could get root back after changing user";
    case ChildStep::Exec:
        return "cannot run it";
    }
    return "unknown failure";
}

struct ChildReport
{
    int step;
    int error;
};

[[noreturn]] void childFails(int reportFd, ChildStep step)
{
    const ChildReport report{static_cast<int>(step), errno};
    ssize_t ignored = write(reportFd, &report, sizeof report);
    (void)ignored;
    _exit(127);
}

void closeDescriptorsFrom(unsigned first, unsigned last)
{
    if (first > last)
        return;
    if (close_range(first, last, 0) == 0)
        return;
    // Kernels without close_range: close one by one up to a sane bound.
    for (unsigned fd = first; fd <= last && fd < 65536; ++fd)
        close(static_cast<int>(fd));
}

bool userGroups(const ConsoleUser& user, std::vector<gid_t>& groups)
{
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        groups.resize(static_cast<size_t>(count));
        int found = count;
        if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &found) >= 0) {
            groups.resize(static_cast<size_t>(found));
            return true;
        }
        count = found > count ? found : count * 2;
    }
    return false;
}

} // namespace

pid_t LaunchAsUser(const ConsoleUser& user, const std::string& executable,
                   const std::vector<std::string>& arguments, std::string* problem)
{
    const auto fail = [&](const std::string& why) {
        QNLogError("[UserLaunch] - cannot start %s as %s: %s\n", executable.c_str(), user.name.c_str(),
                   why.c_str());
        if (problem)
            *problem = why;
        return static_cast<pid_t>(-1);
    };
    if (executable.empty() || arguments.empty())
        return fail("no program or no argument vector");

    const bool changeUser = geteuid() == 0;
    if (changeUser && user.uid == 0)
        return fail("will not start a program as root");
    std::vector<gid_t> groups;
    if (changeUser && !userGroups(user, groups))
        return fail("cannot list the user's groups");

    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& entry : user.environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const std::string home = user.home.empty() ? std::string("/") : user.home;

    const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (devNull < 0)
        return fail(std::string("cannot open /dev/null: ") + std::strerror(errno));
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        const int error = errno;
        close(devNull);
        return fail(std::string("cannot make a pipe: ") + std::strerror(error));
    }

    const pid_t child = fork();
    if (child == 0) {
        const int reportFd = report[1];
        // A new program starts with an empty signal mask and default actions; the
        // daemon's blocked and ignored signals are its own business.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault = {};
        byDefault.sa_handler = SIG_DFL;
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP)
                sigaction(signal, &byDefault, nullptr);
        }
        if (dup2(devNull, STDIN_FILENO) < 0)
            childFails(reportFd, ChildStep::Stdin);
        // Nothing of the daemon (hub sockets, lock files, other clients) reaches the
        // user's program; the report pipe closes itself at exec.
        const unsigned reportNumber = static_cast<unsigned>(reportFd);
        closeDescriptorsFrom(3, reportNumber - 1);
        closeDescriptorsFrom(reportNumber + 1, UINT_MAX);
        if (changeUser) {
            // Groups first, then the group, then the user: after setuid nothing else
            // may be changed. Any failure ends the child: never run half switched.
            if (setgroups(groups.size(), groups.data()) != 0)
                childFails(reportFd, ChildStep::Groups);
            if (setgid(user.gid) != 0)
                childFails(reportFd, ChildStep::GroupId);
            if (setuid(user.uid) != 0)
                childFails(reportFd, ChildStep::UserId);
            if (setuid(0) == 0)
                childFails(reportFd, ChildStep::StillRoot);
        }
        if (chdir(home.c_str()) != 0 && chdir("/") != 0) {
            // Not fatal: the program runs wherever it is.
        }
        execve(executable.c_str(), argv.data(), envp.data());
        childFails(reportFd, ChildStep::Exec);
    }
    close(devNull);
    close(report[1]);
    if (child < 0) {
        const int error = errno;
        close(report[0]);
        return fail(std::string("fork failed: ") + std::strerror(error));
    }
    // End of file: the program runs (the pipe closed at exec). A report: it does not.
    ChildReport childReport{};
    ssize_t got = 0;
    do
        got = read(report[0], &childReport, sizeof childReport);
    while (got < 0 && errno == EINTR);
    close(report[0]);
    if (got == 0) {
        QNLogDebug("[UserLaunch] - started %s as %s (pid %d)\n", executable.c_str(), user.name.c_str(),
                   static_cast<int>(child));
        return child;
    }
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof childReport))
        return fail("the child ended before it could run the program");
    return fail(std::string(stepText(static_cast<ChildStep>(childReport.step))) + ": " +
                std::strerror(childReport.error));
}

} // namespace QuenraDevice
