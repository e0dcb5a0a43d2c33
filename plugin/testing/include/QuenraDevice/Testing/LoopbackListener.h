#pragma once

// A listening TCP socket on the loopback address at a free port, for tests and benchmarks
// that stand in for a hub or a peer: accept() hands out the far ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

class LoopbackListener
{
public:
    explicit LoopbackListener(int backlog = SOMAXCONN)
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(mFd, backlog);
        socklen_t size = sizeof address;
        ::getsockname(mFd, reinterpret_cast<sockaddr*>(&address), &size);
        mPort = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(mFd); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return mFd; }
    int port() const { return mPort; }
    // The next connection's far end (close-on-exec, Nagle off, as the hub's are), or -1.
    int accept() const
    {
        const int far = ::accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (far >= 0) {
            const int one = 1;
            ::setsockopt(far, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        }
        return far;
    }

private:
    int mFd = -1;
    int mPort = 0;
};
