#pragma once

// Starts the real qndd in server mode on a free port with a private folder.

#include "QuenraDevice/Testing/RawClient.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// How long a test waits for what another process does (a log line, a notice) before it
// calls the event lost. Only a hang may run it out: a sanitizer build on a loaded machine
// can take tens of seconds to start a process, and a wait that ends early costs nothing.
inline constexpr double kEventSeconds = 60.0;

// The whole text of a file; empty when it cannot be read.
inline std::string ReadWholeFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The last `count` characters of `text` (a failure's story is at its end).
inline std::string TailOf(const std::string& text, std::size_t count)
{
    return text.substr(text.size() > count ? text.size() - count : 0);
}

inline int FreeLoopbackPort()
{
    // Below the range the kernel hands out to outgoing connections: a test that restarts
    // its hub on the same port must not find it taken by some client's connection (the
    // churn tests make thousands). Random, so that test processes side by side seldom pick
    // the same one, and free when chosen.
    int low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    const int first = 10000;
    const int count = std::max(low - first, 1000);
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int port = first + static_cast<int>(random() % static_cast<unsigned>(count));
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free)
            return port;
    }
    return 0;
}

class QnddProcess
{
public:
    // `descriptorLimit` above 0: qndd's soft and hard RLIMIT_NOFILE (it cannot raise it).
    QnddProcess(const std::string& path, int port, std::vector<std::string> extraEnvironment = {},
                rlim_t descriptorLimit = 0)
    {
        char folder[] = "/tmp/qndd-test-XXXXXX";
        mFolder = mkdtemp(folder) ? folder : "";
        std::vector<std::string> environment = {"QND_HUB_PORT=" + std::to_string(port),
                                                "QND_START_DELAY=0",
                                                "QND_LOG_DIR=" + mFolder,
                                                "QND_LOCK_DIR=" + mFolder,
                                                "QND_CONFIG=/dev/null",
                                                "QND_PLUGIN_PATH=" + mFolder,
                                                "PATH=/usr/bin:/bin"};
        for (auto& entry : extraEnvironment)
            environment.push_back(entry);
        // Everything the child needs is made before fork: a test that runs programs from
        // other threads may fork while one of them holds the allocator's lock, and a child
        // that allocated would wait for it for ever.
        const std::string errorLog = mFolder + "/stderr.log";
        std::vector<char*> env;
        for (auto& entry : environment)
            env.push_back(entry.data());
        env.push_back(nullptr);
        char name[] = "qndd";
        char* argv[] = {name, nullptr};
        mPid = fork();
        if (mPid == 0) {
            const int out = ::open(errorLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 2);
            if (descriptorLimit > 0) {
                const rlimit limit{descriptorLimit, descriptorLimit};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
                    _exit(126);
            }
            execve(path.c_str(), argv, env.data());
            _exit(127);
        }
    }
    ~QnddProcess()
    {
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        std::system(("rm -rf '" + mFolder + "'").c_str());
    }

    // Waits until the hub accepts connections.
    bool waitUntilListening(int port, double seconds = 30.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (RawClient(port).connected())
                return true;
            if (exited(0))
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // True when the process ended within `seconds`; its exit code then in exitCode().
    bool exited(double seconds)
    {
        if (mReaped)
            return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            int status = 0;
            if (waitpid(mPid, &status, WNOHANG) == mPid) {
                mReaped = true;
                mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    int exitCode() const { return mExitCode; }
    pid_t pid() const { return mPid; }

    // Waits (bounded) until its log holds `text`: a line is written after what it reports
    // (a refused connection is closed first, then logged).
    bool waitForLog(const std::string& text, double seconds = kEventSeconds) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // What it wrote: its log file in the private log folder, then its stderr.
    std::string log() const { return ReadWholeFile(mFolder + "/qndd-server.log") + errorOutput(); }

    // What it wrote to its standard error: an assertion or a sanitizer's report, which its
    // log file never holds.
    std::string errorOutput() const { return ReadWholeFile(mFolder + "/stderr.log"); }

    // Where each of its threads waits in the kernel (a futex: a lock; an epoll wait: idle),
    // to tell a hung daemon from an idle one.
    std::string threadWaits() const
    {
        std::string waits;
        const std::string tasks = "/proc/" + std::to_string(mPid) + "/task";
        if (DIR* folder = ::opendir(tasks.c_str())) {
            while (const dirent* entry = ::readdir(folder)) {
                if (entry->d_name[0] == '.')
                    continue;
                const std::string task = tasks + "/" + entry->d_name;
                std::string name = ReadWholeFile(task + "/comm");
                if (!name.empty() && name.back() == '\n')
                    name.pop_back();
                waits +=
                    std::string(entry->d_name) + " " + name + ": " + ReadWholeFile(task + "/wchan") + "\n";
            }
            ::closedir(folder);
        }
        return waits;
    }

private:
    std::string mFolder;
    pid_t mPid = -1;
    bool mReaped = false;
    int mExitCode = -1;
};
