// Under systemd (Type=notify) qndd reports readiness once clients can reach the hub.

#include "QuenraDevice/Testing/QnddProcess.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <string>

namespace {

// The socket systemd hands a Type=notify service in NOTIFY_SOCKET.
class NotifySocket
{
public:
    NotifySocket()
    {
        char folder[] = "/tmp/qndd-notify-XXXXXX";
        if (!mkdtemp(folder))
            return;
        mFolder = folder;
        mPath = mFolder + "/notify";
        mFd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        mPath.copy(address.sun_path, sizeof address.sun_path - 1);
        if (mFd >= 0 && ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(mFd);
            mFd = -1;
        }
    }
    ~NotifySocket()
    {
        if (mFd >= 0)
            ::close(mFd);
        if (!mFolder.empty()) {
            ::unlink(mPath.c_str());
            ::rmdir(mFolder.c_str());
        }
    }
    bool valid() const { return mFd >= 0; }
    const std::string& path() const { return mPath; }

    // The next message, or "" when none comes within `seconds`.
    std::string receive(double seconds)
    {
        pollfd entry{mFd, POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(seconds * 1000)) != 1)
            return std::string();
        char buffer[4096];
        const ssize_t size = ::recv(mFd, buffer, sizeof buffer, 0);
        return size > 0 ? std::string(buffer, static_cast<std::size_t>(size)) : std::string();
    }

private:
    std::string mFolder;
    std::string mPath;
    int mFd = -1;
};

} // namespace

TEST(SystemdNotify, ReadyOnceTheHubListens)
{
    NotifySocket notify;
    ASSERT_TRUE(notify.valid());
    const int port = FreeLoopbackPort();
    QnddProcess daemon(QNDD_PATH, port, {"NOTIFY_SOCKET=" + notify.path()});

    const std::string message = notify.receive(60.0);
    ASSERT_NE(message.find("READY=1"), std::string::npos) << "got: '" << message << "'\n" << daemon.log();
    EXPECT_NE(message.find("STATUS=Hub listening on port " + std::to_string(port)), std::string::npos)
        << message;
    // Ready means a client gets through now, with no wait.
    EXPECT_TRUE(RawClient(port).connected());
    EXPECT_FALSE(daemon.exited(0));
}
