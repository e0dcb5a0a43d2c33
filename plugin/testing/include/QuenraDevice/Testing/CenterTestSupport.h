#pragma once

// Helpers for tests, tools and benchmarks that drive the distributed center: run the main
// loop until something happens, wait until the hub relays to this process, and run peer
// processes whose output lines tell what their centers saw.

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Testing/RunUntil.h"
#include "QuenraDevice/Utilities.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace CenterTest {

// Runs the main loop until `done()` or `seconds` pass; answers `done()`.
template <class Done> bool RunUntil(double seconds, Done done)
{
    return QuenraDevice::Testing::RunUntil(done, seconds);
}

// Waits until the hub relays to this process (see QNDeviceCenterWaitUntilReady).
inline bool WaitUntilCenterReady(double seconds = 15.0)
{
    return QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), seconds);
}

// A child process whose standard output is read line by line while the main loop runs.
// It ends when its standard input closes (the destructor closes it, then kills it).
class PeerProcess
{
public:
    explicit PeerProcess(const std::vector<std::string>& argv)
    {
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0)
            return;
        // Made before fork: the child of a process with other threads must not allocate.
        std::vector<char*> args;
        for (const std::string& arg : argv)
            args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        mPid = ::fork();
        if (mPid == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        mOut = out[0];
        mIn = in[1];
        ::fcntl(mOut, F_SETFL, ::fcntl(mOut, F_GETFL) | O_NONBLOCK);
    }
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void stop()
    {
        if (mIn >= 0)
            ::close(mIn);
        mIn = -1;
        if (mPid > 0) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0); // already reaped by a test: harmless
            mPid = -1;
        }
        if (mOut >= 0)
            ::close(mOut);
        mOut = -1;
    }

    pid_t pid() const { return mPid; }

    // Writes `line` and a newline to its standard input.
    bool tell(const std::string& line)
    {
        const std::string text = line + "\n";
        return mIn >= 0 && ::write(mIn, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    // Every complete line so far.
    const std::vector<std::string>& lines()
    {
        read();
        return mLines;
    }

    // The first line starting with `prefix`, waiting up to `seconds` while the main loop runs;
    // empty when none came.
    std::string waitFor(const std::string& prefix, double seconds = 15.0)
    {
        std::string found;
        RunUntil(seconds, [&] {
            for (const std::string& line : lines())
                if (line.compare(0, prefix.size(), prefix) == 0) {
                    found = line;
                    return true;
                }
            return false;
        });
        return found;
    }

    // Lines starting with `prefix`.
    std::vector<std::string> linesWith(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const std::string& line : lines())
            if (line.compare(0, prefix.size(), prefix) == 0)
                out.push_back(line);
        return out;
    }

private:
    void read()
    {
        char chunk[4096];
        for (;;) {
            const ssize_t n = mOut >= 0 ? ::read(mOut, chunk, sizeof chunk) : -1;
            if (n <= 0)
                break;
            mPartial.append(chunk, static_cast<std::size_t>(n));
        }
        std::size_t end;
        while ((end = mPartial.find('\n')) != std::string::npos) {
            mLines.push_back(mPartial.substr(0, end));
            mPartial.erase(0, end + 1);
        }
    }

    pid_t mPid = -1;
    int mOut = -1;
    int mIn = -1;
    std::string mPartial;
    std::vector<std::string> mLines;
};

} // namespace CenterTest
