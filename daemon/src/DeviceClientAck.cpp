// DeviceClient's acknowledgement: who the peer is comes from the kernel (a local process that
// holds the socket) or from the hub (an identity for a peer on another host), never from what
// the peer claims; the identifier it announces must be its own.

#include "DeviceClient.h"

#include "HubOptions.h"
#include "RemoteHosts.h"

#include "QuenraDevice/QNLog.h"
#include "qnd/protocol/Acknowledgement.h"

#include <unistd.h>

void DeviceClient::handleAck(const Protocol& packet)
{
    qnd::protocol::Acknowledgement record;
    switch (qnd::protocol::ParseAcknowledgement(packet.GetData(), packet.GetDataLength(), record)) {
    case qnd::protocol::AcknowledgementError::TooShort:
        if (badInputLog().allow())
            QNLogError("[DeviceClient] <%p> - refused Ack: its record has %u bytes, at least %zu expected\n",
                       static_cast<void*>(this), packet.GetDataLength(), Protocol::kAckNameOffset);
        return;
    case qnd::protocol::AcknowledgementError::IdentifierNotTerminated:
        if (badInputLog().allow())
            QNLogError("[DeviceClient] <%p> - refused Ack: its process identifier is not terminated\n",
                       static_cast<void*>(this));
        return;
    case qnd::protocol::AcknowledgementError::None:
        break;
    }
    std::int32_t type = record.clientType;
    const std::int32_t pid = record.processId;
    std::string identifier = record.processIdentifier;
    const std::string& name = record.name;

    QNLogDebug("[DeviceClient] - received Ack { type: %d, name: %s, pid: %d, uid: %s }\n", type, name.c_str(),
               pid, identifier.c_str());

    // Who the peer is comes from the kernel: a local peer must be the process it names.
    int verified = 0;
    if (mHub) {
        const std::optional<bool> peerProcess =
            mIdentity.isPeerProcess(mHub->peerIdentity, descriptor(), pid);
        if (peerProcess) {
            if (!*peerProcess) {
                if (badInputLog().allow())
                    QNLogError(
                        "[DeviceClient] <%p> - refused Ack: process %d (uid %u) is not the peer of this "
                        "connection\n",
                        static_cast<void*>(this), pid, static_cast<unsigned>(mIdentity.peer()->uid));
                refuseAck("process " + std::to_string(pid) + " is not the peer of this connection");
                return;
            }
            verified = pid;
        } else if (mHub->options.remoteClients) {
            // A peer on another host: no process of ours to read, so the hub vouches for the
            // connection itself. What it claims (a process id, the daemon's, another peer's
            // identifier, being a plug-in) counts for nothing.
            if (!mIdentity.isRemote()) {
                mIdentity.setRemoteIdentity(mHub->remoteHosts.issueIdentity());
                if (!mIdentity.isRemote()) {
                    refuseAck("the hub has no identity left for clients on other hosts");
                    return;
                }
                QNLogInfo("[DeviceClient] <%p> - a client on another host (%s): identity %d\n",
                          static_cast<void*>(this), name.c_str(), mIdentity.remoteIdentity());
            }
            verified = mIdentity.remoteIdentity();
            identifier = ConnectionIdentity::RemoteProcessIdentifier(verified, identifier);
            if (type == ConnectionIdentity::kPluginClientType) {
                if (badInputLog().allow())
                    QNLogError("[DeviceClient] <%p> - a client on another host cannot serve a device; taken "
                               "as an ordinary client\n",
                               static_cast<void*>(this));
                type = ConnectionIdentity::kOrdinaryClientType;
            }
        } else {
            if (badInputLog().allow())
                QNLogError("[DeviceClient] <%p> - refused Ack: the kernel does not know the peer of this "
                           "connection\n",
                           static_cast<void*>(this));
            // Taken, so that what it posts still travels (as from an unknown sender).
            refuseAck("the hub cannot tell which process is on the other end");
        }
        // An identifier is one process's: another live connection's, or (so that a later process
        // with a departed asker's pid cannot take the answers still on their way) one first
        // announced by a process that has since ended, is refused.
        const char* holder =
            mIdentity.isRemote() ? nullptr : mHub->hub.clientAnnounces(mIdentity, identifier, verified);
        if (holder) {
            if (badInputLog().allow())
                QNLogError("[DeviceClient] <%p> - refused Ack: process identifier %s belongs to another %s\n",
                           static_cast<void*>(this), identifier.c_str(), holder);
            refuseAck("process identifier " + identifier + " belongs to another " + holder);
            return;
        }
    }

    ConnectionIdentity::Acknowledged acknowledged{type, pid, identifier, name, verified, std::nullopt};
    if (mHub && verified != 0 && !mIdentity.isRemote()) {
        const int self = static_cast<int>(::getpid());
        acknowledged.ownProcess = verified == self || mHub->peerIdentity.parentProcess(verified) == self;
    }
    mIdentity.acknowledge(acknowledged, mHub ? static_cast<int>(mHub->options.daemonProcessId) : 0);
    QNLogDebug("<%p> - kProtocolTypeAck: { type: %d, name: %s }\n", static_cast<void*>(this), type,
               name.c_str());
    if (mIdentity.isRemote() || (verified != 0 && !peerIsLoopback()))
        answerAck();
    if (mHub)
        mHub->hub.clientAcknowledged(*this);
}

void DeviceClient::refuseAck(const std::string& reason)
{
    const std::string record = qnd::protocol::EncodeAcknowledgement(qnd::protocol::Refusal(reason));
    Protocol::WriteToSocket(this, record.data(), static_cast<unsigned>(record.size()),
                            static_cast<unsigned>(mIdentity.protocolVersion()), Protocol::kProtocolTypeAck,
                            Protocol::kProtocolNotificationNone, static_cast<unsigned>(getpid()));
}

void DeviceClient::answerAck()
{
    const std::string record =
        qnd::protocol::EncodeAcknowledgement({mIdentity.clientType(), mIdentity.verifiedProcessId(),
                                              mIdentity.processIdentifier(), mIdentity.name()});
    Protocol::WriteToSocket(this, record.data(), static_cast<unsigned>(record.size()),
                            static_cast<unsigned>(mIdentity.protocolVersion()), Protocol::kProtocolTypeAck,
                            Protocol::kProtocolNotificationNone, static_cast<unsigned>(getpid()));
}
