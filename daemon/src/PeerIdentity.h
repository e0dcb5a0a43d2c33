#pragma once

// Who is on the other end of a hub connection, learnt from the kernel, never from what
// the peer says about itself. A loopback peer's socket appears in the proc net tables
// with its owner's uid and an inode; a process holds that socket when one of its
// descriptors links to "socket:[inode]".

#include <sys/types.h>

#include <optional>
#include <string>
#include <unordered_map>

struct PeerSocket
{
    // 0: the peer's socket is local but no process holds it any more (it closed, or its
    // process ended); such a peer can neither be verified nor read what the hub sends.
    unsigned long inode = 0;
    uid_t uid = 0;
    bool gone() const { return inode == 0; }
};

class PeerIdentity
{
public:
    // `indexed`: remember what was read of each process's descriptors, so that the next
    // lookup for the same process reads only its new ones (a process may hold a thousand).
    explicit PeerIdentity(std::string procRoot = "/proc", bool indexed = true)
        : mProcRoot(std::move(procRoot)), mIndexed(indexed)
    {
    }

    // The peer's socket of connected descriptor `fd` when the peer is a process of this
    // machine (its socket is in net/tcp or net/tcp6); gone() when the peer's socket is local
    // but already closed; null for other hosts.
    std::optional<PeerSocket> findPeerSocket(int fd) const;

    // True when process `pid` holds the socket with `inode` among its descriptors.
    bool processHoldsSocket(int pid, unsigned long inode) const;

    // The parent of process `pid`, 0 when unknown.
    int parentProcess(int pid) const;

    // When process `pid` started, in clock ticks since boot; 0 when unknown. With the pid it
    // names one process: a later one that gets the same pid started later.
    unsigned long long processStartTime(int pid) const;

    // True when process `pid` or one of its children holds the socket with `inode`.
    bool processOrChildHoldsSocket(int pid, unsigned long inode) const;

private:
    // The socket inode a descriptor link names, 0 when it names no socket.
    unsigned long readSocketLink(const std::string& link) const;

    std::string mProcRoot;
    bool mIndexed;
    // Per process: descriptor name -> socket inode (0: no socket) as last read. Only a hint: a
    // match is read again before it counts, since descriptor numbers are reused.
    mutable std::unordered_map<int, std::unordered_map<std::string, unsigned long>> mKnownDescriptors;
};
