#pragma once

// Who is on the other end of a hub connection, learnt from the kernel, never from what
// the peer says about itself. A loopback peer's socket appears in the proc net tables
// with its owner's uid and an inode; a process holds that socket when one of its
// descriptors links to "socket:[inode]".

#include <sys/types.h>

#include <optional>
#include <string>

struct PeerSocket
{
    unsigned long inode = 0;
    uid_t uid = 0;
};

class PeerIdentity
{
public:
    explicit PeerIdentity(std::string procRoot = "/proc") : mProcRoot(std::move(procRoot)) {}

    // The peer's socket of connected descriptor `fd` when the peer is a process of this
    // machine (its socket is in net/tcp or net/tcp6); null for other hosts.
    std::optional<PeerSocket> findPeerSocket(int fd) const;

    // True when process `pid` holds the socket with `inode` among its descriptors.
    bool processHoldsSocket(int pid, unsigned long inode) const;

    // True when process `pid` or one of its children holds the socket with `inode`.
    bool processOrChildHoldsSocket(int pid, unsigned long inode) const;

private:
    std::string mProcRoot;
};
