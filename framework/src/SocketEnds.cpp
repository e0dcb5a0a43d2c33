/*
 * Helpers on socket addresses: the local port of a descriptor, an IPv4 or IPv6 address built from
 * numeric text, a loopback test, and both ends of a connected descriptor. IsConnectedToItself
 * compares those ends byte for byte, which is how connectFinished spots a connect that met its own
 * port.
 */
#include "SocketImpl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace Networking {

// The local port of a descriptor; -1 when it has none.
int LocalPortOf(int fd)
{
    sockaddr_storage storage;
    socklen_t size = sizeof storage;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return -1;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return -1;
}

bool FillAddress(const char* address, int port, sockaddr_storage& storage, socklen_t& size)
{
    // Zeroed first so fields the parse never sets, such as the IPv6 scope id and flow info, stay
    // zero.
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // The cast keeps the low 16 bits, so a port of 65537 becomes 1.
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *v6;
        return true;
    }
    return false;
}

bool IsLoopbackAddress(const sockaddr_storage& storage)
{
    if (storage.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr) >> 24) == 127;
    if (storage.ss_family != AF_INET6)
        return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

std::optional<SocketEnds> EndsOf(int fd)
{
    SocketEnds ends;
    // A descriptor with no peer, such as an unconnected one, fails getpeername and gives nullopt.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &ends.localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &ends.peerSize) != 0)
        return std::nullopt;
    return ends;
}

bool IsConnectedToItself(int fd)
{
    const std::optional<SocketEnds> ends = EndsOf(fd);
    // Equal sizes, then equal bytes: family, port and address must all match.
    return ends && ends->localSize == ends->peerSize &&
           std::memcmp(&ends->local, &ends->peer, ends->localSize) == 0;
}

} // namespace Networking
