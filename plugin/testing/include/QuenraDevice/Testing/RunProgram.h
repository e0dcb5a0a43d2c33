#pragma once

// Runs a program to its end and collects what it prints: the simulation bus's tool, the
// qnd client, ip. Blocks; a test that must keep its main loop running meanwhile runs the
// program on its own.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace QuenraDevice::Testing {

// Runs `program` with `args` and the extra `environment` ("NAME=value"); its exit code
// (-1 when it did not end normally) and its standard output.
inline std::pair<int, std::string> RunProgram(const std::string& program,
                                              const std::vector<std::string>& args,
                                              const std::vector<std::string>& environment = {})
{
    // Close-on-exec: a process another thread starts meanwhile (a daemon) must not hold the
    // pipe open, or the read below would wait for that process's end.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {-1, ""};
    const pid_t child = fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        for (const std::string& entry : environment)
            ::putenv(const_cast<char*>(entry.c_str()));
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    std::string output;
    std::array<char, 4096> buffer{};
    ssize_t got;
    while ((got = ::read(pipeFds[0], buffer.data(), buffer.size())) > 0)
        output.append(buffer.data(), static_cast<std::size_t>(got));
    ::close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

} // namespace QuenraDevice::Testing
