#pragma once

// What the plug-in tests share beyond the test library (plugin/testing): the names the
// process-level tests use, and the qnd tool run as a client in another process.

#include "QuenraDevice/Testing/QnddTestSupport.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Testing/PluginTesting.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace PluginTestSupport {

using QuenraDevice::RunLoop;
using QuenraDevice::Testing::Reply;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::Send;
using StatusWatch = QuenraDevice::Testing::StatusRecorder;

// A private folder that the test removes itself.
inline std::string MakeFolder()
{
    char folder[] = "/tmp/qnd-plugin-test-XXXXXX";
    return mkdtemp(folder) ? folder : "";
}

// Runs the qnd tool in another process ("send DEVICE COMMAND KEY=VALUE..."), keeping the
// main loop running meanwhile; answers its output.
inline std::string RunTool(const std::vector<std::string>& arguments, double seconds = 60.0)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return "";
    std::vector<std::string> all = {"qnd"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        execv(QND_TOOL_PATH, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string output;
    bool ended = false;
    RunUntil(
        [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            if (!ended)
                ended = waitpid(pid, nullptr, WNOHANG) == pid;
            return ended && n == 0;
        },
        seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(pipeFds[0]);
    return output;
}

// The code line of the qnd tool's answer; -99999 when there is none.
inline int ToolCode(const std::string& output)
{
    const auto at = output.find("code: ");
    return at == std::string::npos ? -99999 : std::atoi(output.c_str() + at + 6);
}

} // namespace PluginTestSupport
