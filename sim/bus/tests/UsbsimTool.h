#pragma once

// Running the qnd-usbsim program from tests: a private socket folder, one-shot
// commands, and a server that is always stopped on the way out.

#include "qnd/usb/SimProtocol.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qnd::sim::usbsimtest {

// A private folder for the socket, removed with everything in it.
class TempFolder
{
public:
    TempFolder()
    {
        char name[] = "/tmp/qnd-usbsim-test-XXXXXX";
        mPath = mkdtemp(name);
    }
    ~TempFolder() { std::system(("rm -rf '" + mPath + "'").c_str()); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    std::string socket() const { return mPath + "/bus.sock"; }

private:
    std::string mPath;
};

// Runs the tool at `program` with `args`; its exit code (or -1). With
// `background`, starts it and answers 0 with its pid there.
inline int RunTool(const std::string& program, const std::vector<std::string>& args,
                   pid_t* background = nullptr)
{
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    if (background != nullptr) {
        *background = pid;
        return 0;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

inline bool WaitForServer(const std::string& socketPath)
{
    // Generous: a tool started under load (and sanitizers) may take long to listen.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (usb::simproto::ConnectUnix(socketPath))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

// `qnd-usbsim serve` on a private socket for the life of the object; killed
// and reaped on the way out, also when an assertion failed.
class RunningUsbsim
{
public:
    RunningUsbsim(const std::string& program, const std::vector<std::string>& serveArgs = {})
        : mProgram(program)
    {
        std::vector<std::string> args = {"--socket", mFolder.socket(), "serve"};
        args.insert(args.end(), serveArgs.begin(), serveArgs.end());
        if (RunTool(program, args, &mPid) != 0 || !WaitForServer(mFolder.socket()))
            stop();
    }
    ~RunningUsbsim() { stop(); }
    RunningUsbsim(const RunningUsbsim&) = delete;
    RunningUsbsim& operator=(const RunningUsbsim&) = delete;

    bool running() const { return mPid > 0; }
    const std::string socket() const { return mFolder.socket(); }
    // A client command against this server: its exit code.
    int run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all = {"--socket", mFolder.socket()};
        all.insert(all.end(), args.begin(), args.end());
        return RunTool(mProgram, all);
    }

private:
    void stop()
    {
        if (mPid > 0) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        mPid = 0;
    }

    const std::string mProgram;
    TempFolder mFolder;
    pid_t mPid = 0;
};

} // namespace qnd::sim::usbsimtest
