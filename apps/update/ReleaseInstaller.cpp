/*
 * Runs the configured installer command on a downloaded package and reports its exit status.
 * Install splits the command at blanks and requires absolute paths for both the program and the
 * package. It appends the package path as the last argument and starts the child through
 * qndd::ChildLaunch with the current environment and inherited standard streams. It then reaps the
 * child with waitpid.
 */
#include "ReleaseInstaller.h"

#include "qndd/ChildLaunch.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace QuenraUpdate {

// Runs of spaces and tabs count as one separator, so no word is ever empty. For example, "
// /usr/bin/x  -i" gives "/usr/bin/x" and "-i".
std::vector<std::string> ReleaseInstaller::SplitWords(const std::string& installer)
{
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while ((start = installer.find_first_not_of(" \t", start)) != std::string::npos) {
        const auto end = installer.find_first_of(" \t", start);
        words.push_back(installer.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end;
    }
    return words;
}

int ReleaseInstaller::Install(const std::string& installer, const std::string& packagePath,
                              std::string& problem)
{
    std::vector<std::string> words = SplitWords(installer);
    if (words.empty() || words[0].front() != '/') {
        problem = "the installer must start with a program's absolute path: \"" + installer + "\"";
        return -1;
    }
    if (packagePath.empty() || packagePath.front() != '/') {
        problem = "the package path is not absolute";
        return -1;
    }
    words.push_back(packagePath);

    // The installer gets the updater's environment and standard streams, nothing else of it.
    qndd::ChildLaunchRequest request;
    request.executable = words[0];
    request.arguments = words;
    // The environment is copied entry by entry, so the child sees the updater's variables as they
    // are at this moment.
    for (char** entry = environ; entry && *entry; ++entry)
        request.environment.emplace_back(*entry);
    request.inheritInput = true;
    request.inheritOutput = true;
    int error = 0;
    std::unique_ptr<qndd::ChildLaunch> child = qndd::ChildLaunch::Start(request, error);
    if (!child) {
        problem = std::string("cannot start the installer: ") + std::strerror(error);
        return -1;
    }
    child->waitForExec(-1);
    // Once started, the installer is waited for even when the updater is asked to stop:
    // it must not be left running without its package.
    int status = 0;
    // A signal that interrupts waitpid only restarts the wait; the loop ends on success or on any
    // other error.
    while (waitpid(child->pid(), &status, 0) < 0 && errno == EINTR) {
    }
    // A launch failure recorded by ChildLaunch is checked before the wait status. An exec failure
    // is described with strerror, and a failure at any other step with its own description.
    if (const auto& failure = child->failure()) {
        problem =
            "cannot run the installer " + words[0] + ": " +
            (failure->step == qndd::ChildStep::Exec ? std::strerror(failure->error) : failure->describe());
        return -1;
    }
    if (!WIFEXITED(status)) {
        problem =
            "the installer ended by signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace QuenraUpdate
