/*
 * Starts a program as a console user through qndd::ChildLaunch and returns its pid, or -1 after
 * logging why and, when asked, storing the reason in *problem. The user switch happens only when
 * the daemon runs as root; otherwise the program runs under the daemon's own identity. The call
 * waits until the child has either run the program or reported the step where it failed.
 */
#include "QuenraDevice/UserLaunch.h"

#include "QuenraDevice/QNLog.h"
#include "qndd/ChildLaunch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace QuenraDevice {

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

    qndd::ChildLaunchRequest request;
    // Only a root daemon changes user, and never to uid 0: a user with uid 0 is refused before any
    // fork.
    request.changeUser = geteuid() == 0;
    if (request.changeUser && user.uid == 0)
        return fail("will not start a program as root");
    if (request.changeUser && !qndd::ListUserGroups(user.name, user.gid, request.groups))
        return fail("cannot list the user's groups");
    request.uid = user.uid;
    request.gid = user.gid;
    request.executable = executable;
    request.arguments = arguments;
    request.environment = user.environment;
    // Nothing of the daemon's reaches a program of the user's: its standard error is the
    // daemon's log, which that user could otherwise write forged lines into. The program's own
    // output goes nowhere (standard input and output too).
    request.inheritInput = false;
    request.inheritOutput = false;
    request.workingFolder = user.home.empty() ? std::string("/") : user.home;

    int error = 0;
    std::unique_ptr<qndd::ChildLaunch> child = qndd::ChildLaunch::Start(request, error);
    if (!child)
        return fail(std::string("cannot start it: ") + std::strerror(error));
    // Waits, with -1 as the limit, until the child reaches exec or reports the step it failed at.
    child->waitForExec(-1);
    if (!child->failure()) {
        QNLogDebug("[UserLaunch] - started %s as %s (pid %d)\n", executable.c_str(), user.name.c_str(),
                   static_cast<int>(child->pid()));
        return child->pid();
    }
    // A child that failed exits without running the program, and its pid is never returned, so it
    // is reaped here; waitpid is retried when a signal interrupts it.
    while (waitpid(child->pid(), nullptr, 0) < 0 && errno == EINTR) {
    }
    const qndd::ChildFailure& failure = *child->failure();
    // An exec failure is reported by its errno text, for example "No such file or directory". Any
    // earlier step, such as the user switch, is reported by the failure's own description.
    if (failure.step == qndd::ChildStep::Exec)
        return fail(std::string("cannot run it: ") + std::strerror(failure.error));
    return fail("cannot run it as the user (" + failure.describe() + ")");
}

} // namespace QuenraDevice
