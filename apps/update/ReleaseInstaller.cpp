#include "ReleaseInstaller.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace QuenraUpdate {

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
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // The child tells through this pipe (closed at exec) when exec failed.
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        problem = std::string("cannot make a pipe: ") + std::strerror(errno);
        return -1;
    }
    const pid_t child = fork();
    if (child == 0) {
        execve(argv[0], argv.data(), environ);
        const int error = errno;
        ssize_t ignored = write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        problem = std::string("cannot start the installer: ") + std::strerror(errno);
        return -1;
    }
    int execError = 0;
    ssize_t got = 0;
    while ((got = read(report[0], &execError, sizeof execError)) < 0 && errno == EINTR) {
    }
    close(report[0]);
    // Once started, the installer is waited for even when the updater is asked to stop:
    // it must not be left running without its package.
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof execError)) {
        problem = "cannot run the installer " + words[0] + ": " + std::strerror(execError);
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
