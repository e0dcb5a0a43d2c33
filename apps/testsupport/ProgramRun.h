#pragma once

// Runs a program of the build for a test: exactly the given argument vector and
// environment, its standard output and error collected together, waited for with a
// generous deadline (a program still running then is killed and reported as -1).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

namespace QuenraAppsTest {

struct ProgramRun
{
    int exitCode = -1;
    std::string output; // standard output and error
    double seconds = 0;
};

inline ProgramRun RunProgram(std::vector<std::string> arguments, std::vector<std::string> environment,
                             bool withStandardOutput = true,
                             std::chrono::seconds deadline = std::chrono::seconds(60))
{
    using Clock = std::chrono::steady_clock;
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    ProgramRun run;
    int output[2];
    if (arguments.empty() || pipe2(output, O_CLOEXEC) != 0)
        return run;
    const auto started = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (withStandardOutput)
            dup2(output[1], STDOUT_FILENO);
        dup2(output[1], STDERR_FILENO);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(output[1]);
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(started + deadline - Clock::now());
        pollfd ready{output[0], POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) == 0) {
            kill(child, SIGKILL);
            break;
        }
        const ssize_t got = read(output[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        run.output.append(buffer, static_cast<size_t>(got));
    }
    close(output[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace QuenraAppsTest
