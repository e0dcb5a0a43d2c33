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
    // Everything the child needs is made before fork: the test may run other threads (a
    // program of its own on each), whose allocator and environment locks a forked child
    // must never wait for.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const std::string name = text.substr(0, text.find('=') + 1);
        bool replaced = false;
        for (const std::string& given : environment)
            replaced = replaced || given.compare(0, name.size(), name) == 0;
        if (!replaced)
            envp.push_back(*entry);
    }
    for (const std::string& entry : environment)
        envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);

    // Close-on-exec: a process another thread starts meanwhile (a daemon) must not hold the
    // pipe open, or the read below would wait for that process's end.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        return {-1, ""};
    const pid_t child = fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        execve(program.c_str(), argv.data(), envp.data());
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
