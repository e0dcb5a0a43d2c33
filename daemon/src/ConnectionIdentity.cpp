#include "ConnectionIdentity.h"

void ConnectionIdentity::acknowledge(const Acknowledged& acknowledged, int daemonProcessId)
{
    mClientType = acknowledged.clientType;
    mProcessId = acknowledged.processId;
    mProcessIdentifier = acknowledged.processIdentifier;
    mName = acknowledged.name;
    mVerifiedProcessId = acknowledged.verifiedProcessId;
    mAcknowledged = true;
    if (acknowledged.ownProcess)
        mOwnProcess = *acknowledged.ownProcess;
    // The daemon's own connection, decided here alone: the kernel verified the daemon's own
    // process on this machine (a remote identity is never a local process id), whatever name
    // or client type it gave.
    mDaemon = mVerifiedProcessId != 0 && !isRemote() && mVerifiedProcessId == daemonProcessId;
}

std::optional<bool> ConnectionIdentity::isPeerProcess(const PeerIdentity& kernel, int descriptor, int pid)
{
    // A lookup that found nothing at accept is made again: the peer is still there.
    if (!mPeerLooked || !mPeer)
        setPeer(kernel.findPeerSocket(descriptor));
    if (mPeer && !mPeer->gone() && !kernel.processHoldsSocket(pid, mPeer->inode)) {
        // Asked once more before refusing: what the kernel said at accept may be stale.
        if (std::optional<PeerSocket> again = kernel.findPeerSocket(descriptor))
            mPeer = again;
    }
    if (!mPeer)
        return std::nullopt;
    return !mPeer->gone() && kernel.processHoldsSocket(pid, mPeer->inode);
}

std::string ConnectionIdentity::RemoteProcessIdentifier(int identity, const std::string& announced)
{
    const std::size_t dash = announced.find('-');
    std::string rest = dash == std::string::npos ? announced : announced.substr(dash + 1);
    std::string identifier = std::to_string(identity) + "-" + rest;
    // The record's field holds 1,023 bytes of text.
    if (identifier.size() > 1023)
        identifier.resize(1023);
    return identifier;
}
