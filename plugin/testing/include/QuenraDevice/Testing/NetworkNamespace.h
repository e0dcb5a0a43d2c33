#pragma once

// A network namespace of the test's own, held by a child process rather than by a name under
// /run/netns: nothing is mounted, and the namespace goes with that child, which ends when
// this object goes or this process dies, however it dies. Needs root; `reason()` says why
// there is none.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace QuenraDevice {
namespace Testing {

class NetworkNamespace
{
public:
    NetworkNamespace()
    {
        if (::geteuid() != 0)
            mReason = "network namespaces need root";
        else
            startHolder();
    }
    ~NetworkNamespace()
    {
        if (mHolder > 0) {
            ::close(mRelease);
            ::waitpid(mHolder, nullptr, 0);
        }
    }
    NetworkNamespace(const NetworkNamespace&) = delete;
    NetworkNamespace& operator=(const NetworkNamespace&) = delete;

    bool ready() const { return mReason.empty(); }
    const std::string& reason() const { return mReason; }
    // The holder's process id, as `ip link set ... netns` takes it.
    pid_t holder() const { return mHolder; }
    // The namespace's file, as setns(2) and `nsenter --net=` take it.
    std::string path() const { return "/proc/" + std::to_string(mHolder) + "/ns/net"; }

private:
    // The child waits for the end of mRelease. It makes only async-signal-safe calls: other
    // threads of this process may hold locks it would otherwise wait for.
    void startHolder()
    {
        int release[2];
        int ready[2];
        if (::pipe2(release, O_CLOEXEC) != 0) {
            mReason = "no pipe";
            return;
        }
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ::close(release[0]);
            ::close(release[1]);
            mReason = "no pipe";
            return;
        }
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent)
                _exit(1);
            ::close(release[1]);
            ::close(ready[0]);
            const char made = ::unshare(CLONE_NEWNET) == 0 ? 1 : 0;
            (void)!::write(ready[1], &made, 1);
            ::close(ready[1]);
            // Nothing is ever written: the read ends when the write end closes.
            char ignored;
            while (::read(release[0], &ignored, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        ::close(release[0]);
        ::close(ready[1]);
        if (child < 0) {
            ::close(release[1]);
            ::close(ready[0]);
            mReason = "cannot fork the namespace's holder";
            return;
        }
        mHolder = child;
        mRelease = release[1];
        char made = 0;
        const bool told = ::read(ready[0], &made, 1) == 1;
        ::close(ready[0]);
        if (!told || made != 1)
            mReason = "cannot make a network namespace here (unshare failed)";
    }

    std::string mReason;
    pid_t mHolder = -1;
    int mRelease = -1;
};

} // namespace Testing
} // namespace QuenraDevice
