/*
 * Tests PeerIdentity against real loopback TCP connections made within this process. Connect fills
 * a Connection with a listener, a client and the accepted socket, and the Connection closes all
 * three when it goes out of scope. Given the accepted end, findPeerSocket must report the client
 * socket's inode and this user's uid. processHoldsSocket must then find that inode in this process
 * but not in its parent. A Unix socket pair must yield no peer.
 */
#include "PeerIdentity.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

struct Connection
{
    // -1 marks a descriptor not yet opened, so the destructor skips it. Connect can fail midway
    // and leave the later ones at -1.
    int listener = -1, client = -1, accepted = -1;
    ~Connection()
    {
        for (int fd : {listener, client, accepted})
            if (fd >= 0)
                ::close(fd);
    }
};

// Listens on `listenAddress` (family `family`), connects from `clientAddress`.
bool Connect(Connection& c, int family, const char* listenAddress, int clientFamily,
             const char* clientAddress)
{
    c.listener = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage storage{};
    socklen_t size;
    if (family == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(storage);
        a.sin_family = AF_INET;
        inet_pton(AF_INET, listenAddress, &a.sin_addr);
        size = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(storage);
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, listenAddress, &a.sin6_addr);
        // Clearing IPV6_V6ONLY lets a listener on "::" also accept IPv4 clients as mapped
        // addresses, which the second case relies on.
        const int zero = 0;
        ::setsockopt(c.listener, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        size = sizeof a;
    }
    // The port is left at zero, so bind picks a free one; getsockname then reads it back into
    // storage.
    if (::bind(c.listener, reinterpret_cast<sockaddr*>(&storage), size) != 0 || ::listen(c.listener, 1) != 0)
        return false;
    ::getsockname(c.listener, reinterpret_cast<sockaddr*>(&storage), &size);
    // The port stays in network byte order and is copied unchanged into the client's address, so
    // no byte swapping is needed.
    const int port = family == AF_INET ? reinterpret_cast<sockaddr_in&>(storage).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(storage).sin6_port;
    sockaddr_storage target{};
    socklen_t targetSize;
    if (clientFamily == AF_INET) {
        auto& a = reinterpret_cast<sockaddr_in&>(target);
        a.sin_family = AF_INET;
        a.sin_port = static_cast<in_port_t>(port);
        inet_pton(AF_INET, clientAddress, &a.sin_addr);
        targetSize = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in6&>(target);
        a.sin6_family = AF_INET6;
        a.sin6_port = static_cast<in_port_t>(port);
        inet_pton(AF_INET6, clientAddress, &a.sin6_addr);
        targetSize = sizeof a;
    }
    c.client = ::socket(clientFamily, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(c.client, reinterpret_cast<sockaddr*>(&target), targetSize) != 0)
        return false;
    // The connection is already complete and queued by listen's backlog of 1, so accept returns
    // without blocking.
    c.accepted = ::accept(c.listener, nullptr, nullptr);
    return c.accepted >= 0;
}

unsigned long InodeOf(int fd)
{
    struct stat info;
    ::fstat(fd, &info);
    // A socket's inode identifies it across descriptors and processes; it is compared with the
    // inode PeerIdentity reports.
    return info.st_ino;
}

TEST(PeerIdentity, FindsTheLocalPeerAndItsProcess)
{
    const struct
    {
        const char* what;
        int family;
        const char* listen;
        int clientFamily;
        const char* client;
    } cases[] = {
        {"IPv4", AF_INET, "127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv4 client of a listener on every address", AF_INET6, "::", AF_INET, "127.0.0.1"},
        {"IPv6", AF_INET6, "::1", AF_INET6, "::1"},
    };
    PeerIdentity identity;
    for (const auto& c : cases) {
        Connection connection;
        if (!Connect(connection, c.family, c.listen, c.clientFamily, c.client)) {
            // Only an IPv6 setup may fail and be skipped; a failed IPv4 loopback connection fails
            // the test.
            ASSERT_NE(c.family, AF_INET) << c.what; // IPv6 may be off on this machine
            continue;
        }
        const auto peer = identity.findPeerSocket(connection.accepted);
        ASSERT_TRUE(peer) << c.what;
        EXPECT_EQ(peer->inode, InodeOf(connection.client)) << c.what;
        EXPECT_EQ(peer->uid, getuid()) << c.what;
        EXPECT_TRUE(identity.processHoldsSocket(getpid(), peer->inode)) << c.what;
        // The parent holds no descriptor for a socket created here, so the lookup must fail for
        // it.
        EXPECT_FALSE(identity.processHoldsSocket(getppid(), peer->inode)) << c.what;
    }
}

TEST(PeerIdentity, NoPeerForOtherSocketKinds)
{
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // A Unix-domain socket has no TCP peer, so findPeerSocket must return an empty result.
    EXPECT_FALSE(PeerIdentity().findPeerSocket(pair[0]));
    EXPECT_FALSE(PeerIdentity().processHoldsSocket(0, 1));
    ::close(pair[0]);
    ::close(pair[1]);
}

} // namespace
