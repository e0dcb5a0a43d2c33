#pragma once

// A process of another local user, for the tests that keep users apart.

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

inline constexpr uid_t kOtherUser = 12345;

// A process of another local user: a child that runs `work` as uid kOtherUser, or as `uid` and
// `gid` (which needs root). The child reads its stop signal (the end of its input) with
// stopRequested(); each side writes lines to the other with tell() and reads them with
// readLine(). With `pid`, the child gets that process id (root only, as ns_last_pid would give
// it to the next process): started() is false when it could not.
class OtherUser
{
public:
    using Work = std::function<int(OtherUser&)>;
    explicit OtherUser(const Work& work, uid_t uid = kOtherUser, gid_t gid = kOtherUser, pid_t pid = 0)
    {
        int toChild[2], fromChild[2];
        if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
            return;
        mPid = pid > 0 ? ForkWithPid(pid) : ::fork();
        if (mPid == 0) {
            ::close(toChild[1]);
            ::close(fromChild[0]);
            mInput = toChild[0];
            mOutput = fromChild[1];
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
                _exit(2);
            _exit(work(*this));
        }
        if (mPid < 0) {
            for (int end : {toChild[0], toChild[1], fromChild[0], fromChild[1]})
                ::close(end);
            return;
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        mOutput = toChild[1];
        mInput = fromChild[0];
    }
    ~OtherUser()
    {
        stop();
        if (mPid > 0 && !mReaped) {
            ::kill(mPid, SIGKILL);
            ::waitpid(mPid, nullptr, 0);
        }
        if (mInput >= 0)
            ::close(mInput);
    }
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    // In the child.
    bool stopRequested() const
    {
        pollfd p{mInput, POLLIN, 0};
        return ::poll(&p, 1, 0) != 0;
    }
    void tell(const std::string& line) const
    {
        const std::string text = line + "\n";
        (void)!::write(mOutput, text.data(), text.size());
    }

    // In the parent.
    std::string readLine(double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            const std::size_t end = mRead.find('\n');
            if (end != std::string::npos) {
                std::string line = mRead.substr(0, end);
                mRead.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{mInput, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
                return std::string();
            char chunk[4096];
            const ssize_t n = ::read(mInput, chunk, sizeof chunk);
            if (n <= 0)
                return std::string();
            mRead.append(chunk, std::size_t(n));
        }
    }
    void stop()
    {
        if (mOutput >= 0)
            ::close(mOutput);
        mOutput = -1;
    }
    // The child's exit status, -1 when it did not end within `seconds`.
    int wait(double seconds)
    {
        stop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(mPid, &status, WNOHANG) == mPid) {
                mReaped = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    bool started() const { return mPid > 0; }
    pid_t pid() const { return mPid; }

private:
    // fork() with the child's process id chosen (clone3's set_tid); -1 when refused.
    static pid_t ForkWithPid(pid_t pid)
    {
        struct CloneArguments
        {
            std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
                setTidSize;
        } arguments{};
        arguments.exitSignal = SIGCHLD;
        arguments.setTid = reinterpret_cast<std::uintptr_t>(&pid);
        arguments.setTidSize = 1;
        return static_cast<pid_t>(::syscall(SYS_clone3, &arguments, sizeof arguments));
    }

    pid_t mPid = -1;
    bool mReaped = false;
    int mInput = -1;
    int mOutput = -1;
    std::string mRead;
};
