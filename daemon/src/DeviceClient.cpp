// DeviceClient: one connection's lifetime, its posts (who may post what, within its user's
// shares), what it tells its hub, its acknowledgement and its command rate. Reading and
// discarding are in DeviceClientInput.cpp.

#include "DeviceClient.h"
#include "ClientReference.h"
#include "DaemonAssert.h"

#include "HubOptions.h"
#include "InputLogs.h"
#include "PassingPost.h"
#include "PostCoder.h"
#include "PostGate.h"
#include "RelayAudience.h"
#include "RelayPolicy.h"
#include "RemoteHosts.h"
#include "ServiceManagerBase.h"
#include "UserShares.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/SettingKeys.h"
#include "QuenraDevice/Settings.h"
#include "qnd/protocol/Acknowledgement.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

std::string LogWho(const void* client)
{
    char text[64];
    std::snprintf(text, sizeof text, "[DeviceClient] <%p>", client);
    return text;
}

} // namespace

DeviceClient::DeviceClient(boost::asio::io_context& context, Networking::PlatformSocket descriptor,
                           const ClientParts* hub)
    : Networking::Socket(context, descriptor), mHub(hub), mBadInputLog(LogWho(this))
{
    QNLogRuntime("[DeviceClient] ==> <%p>(%s) - %s\n", static_cast<void*>(this), logName(),
                 __PRETTY_FUNCTION__);
}

DeviceClient::~DeviceClient()
{
    QNLogDebug("DeviceClient::~DeviceClient <%p>\n", static_cast<void*>(this));
}

void DeviceClient::socketConnected(Networking::Socket*, bool)
{
    QNLogDebug("DeviceClient::socketConnected <%p>\n", static_cast<void*>(this));
}

void DeviceClient::socketDisconnected(Networking::Socket*)
{
    QNLogDebug("DeviceClient::socketDisconnected <%p>\n", static_cast<void*>(this));
    // No ended notice can reach a lost client: end its discard period now.
    if (mRateLimitingTimer)
        mRateLimitingTimer->cancel();
    if (mTrimTimer)
        mTrimTimer->cancel();
    if (mPacketTimer)
        mPacketTimer->cancel();
    // A discard period's timer may keep this object a while: what it read goes now.
    releaseInput();
    if (mHub)
        mHub->hub.clientClosed(*this);
}

void DeviceClient::releaseHeldPosts()
{
    if (!mHeldPost || mRateLimitingTimer)
        return;
    handleBuffered();
    countInput();
    if (mHub)
        mHub->hub.clientHandledInput(*this);
}

QuenraDevice::LogLimiter& DeviceClient::badInputLog()
{
    return mHub ? mHub->inputLogs.of(mIdentity.peerUid()) : mBadInputLog;
}

const QuenraDevice::SteadyClock& DeviceClient::clock() const
{
    return mHub ? *mHub->options.clock : QuenraDevice::SteadyClock::Real();
}

bool DeviceClient::postsWait() const
{
    return mHub && mHub->holdingPosts && !mIdentity.isDaemon();
}

void DeviceClient::handleProtocol(Protocol* packet)
{
    QNLogRuntime("[DeviceClient] ==> <%p>(%s) - %s\n", static_cast<void*>(this), logName(),
                 __PRETTY_FUNCTION__);
    mIdentity.setProtocolVersion(static_cast<int>(packet->GetProtocolVersion()));

    // Commands are counted per second of the hub's own clock: a timestamp the sender wrote
    // would let it choose its own rate.
    const auto timestamp = static_cast<unsigned long long>(clock().seconds());

    if (packet->GetNotification() == Protocol::kProtocolNotificationCommand && rateLimit(timestamp)) {
        if (badInputLog().allow())
            QNLogError(
                "[DeviceClient::handleProtocol] <%p> - Dropping packet from %s with PID %d due to rate "
                "limiting\n",
                static_cast<void*>(this), logName(), mIdentity.verifiedProcessId());
        discardForRate();
        return;
    }

    switch (packet->GetType()) {
    case Protocol::kProtocolTypeAck:
        handleAck(*packet);
        break;
    case Protocol::kProtocolTypeRegister:
        QNLogDebug("<%p> - kProtocolTypeRegister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        break;
    case Protocol::kProtocolTypeUnregister: {
        QNLogDebug("<%p> - kProtocolTypeUnregister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        break;
    }
    case Protocol::kProtocolTypePost:
        if (const char* why = PostGate::WhyMayNotPost(mIdentity, *packet, [this](const std::string& key) {
                ServiceManagerBase* manager = mHub ? mHub->serviceManager.load() : nullptr;
                return manager && manager->pluginOwesAnswer(mIdentity, key);
            })) {
            // An answer to a client that has left (one interrupted, say) is nobody's fault.
            if (answersDepartedClient(*packet))
                QNLogInfo(
                    "[DeviceClient::handleProtocol] <%p> - an answer from %s with PID %d goes to no one: "
                    "the client it answers has left\n",
                    static_cast<void*>(this), logName(), mIdentity.verifiedProcessId());
            else if (badInputLog().allow())
                QNLogError("[DeviceClient::handleProtocol] <%p> - Dropping %s post from %s with PID %d: %s\n",
                           static_cast<void*>(this), Protocol::NotificationName(packet->GetNotification()),
                           logName(), mIdentity.verifiedProcessId(), why);
            break;
        }
        if (!mHub)
            break;
        // Many connections of one user, each within its own limit, share one user's limits.
        if (!PostGate::PostsAreExempt(mIdentity, packet->GetNotification())) {
            const bool command = packet->GetNotification() == Protocol::kProtocolNotificationCommand;
            const ShareOwner owner = RelayAudience::ShareOwnerOf(mIdentity);
            if (const char* limit = mHub->shares.count(owner, command, packet->GetDataLength())) {
                // Its sender's other commands may be within the connection's own rate: this one
                // is answered, not dropped in silence.
                if (command && mHub->shares.answersRefusal(owner) && answerRefusal(*packet, limit))
                    break;
                // Past its bytes, the connection waits until its user's debt is paid back:
                // then its next post, however large, is taken.
                const bool bytes = std::strcmp(limit, QuenraDevice::kUserPostBytesPerSecond.name) == 0;
                const double seconds = bytes ? mHub->shares.secondsUntilRepaid(owner) : 0.0;
                if (badInputLog().allow())
                    QNLogError(
                        "[DeviceClient::handleProtocol] <%p> - Dropping packet from %s with PID %d: its user "
                        "(uid %ld) is past %s\n",
                        static_cast<void*>(this), logName(), mIdentity.verifiedProcessId(),
                        mIdentity.peerUid(), limit);
                discardForRate(bytes ? std::max(seconds, kShortestWait) : 0.0);
                break;
            }
        }
        mHub->hub.clientPosted(*this, *packet);
        break;
    default:
        break;
    }
}

bool DeviceClient::answersDepartedClient(const Protocol& packet) const
{
    if (!mHub || packet.GetNotification() != Protocol::kProtocolNotificationResponse ||
        !mIdentity.speaksForInstrument())
        return false;
    const std::optional<QuenraDevice::PostSummary> summary =
        QuenraDevice::PeekPost(packet.GetNotification(), packet.GetData(), packet.GetDataLength(), nullptr);
    return summary && !summary->receiptProcessIdentifier.empty() &&
           summary->receiptProcessIdentifier != mIdentity.processIdentifier() &&
           !mHub->hub.processConnected(summary->receiptProcessIdentifier);
}

bool DeviceClient::stalled(double now)
{
    const std::size_t pending = pendingOutput();
    mProgress.see(pending, now);
    if (!mProgress.stalled(pending, now))
        return false;
    // Nothing moved for a while: either the peer stopped reading, and the kernel still holds
    // what it was sent, or the hub was too busy to write to it (its peer read everything the
    // kernel had): only the first is the peer's doing.
    int unsent = 0;
    return ::ioctl(descriptor(), SIOCOUTQ, &unsent) != 0 || unsent > 0;
}

void DeviceClient::noteReadRate()
{
    const Networking::Socket::Pace taken = pace();
    mReadRate.see(taken.bytes, taken.seconds);
}

// The acknowledgement: who the peer is comes from the kernel (a local process that holds the
// socket) or from the hub (an identity for a peer on another host), never from what the peer
// claims; the identifier it announces must be its own.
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
    // Only a process the daemon launched may be a plug-in (a test hub's stand-ins aside): any
    // other that claims it is an ordinary client, and holds nothing of the daemon's back.
    if (type == ConnectionIdentity::kPluginClientType && mHub && !mHub->options.trustStandInPlugins &&
        !acknowledged.ownProcess.value_or(false)) {
        if (badInputLog().allow())
            QNLogInfo(
                "[DeviceClient] <%p> - process %d (%s) is no plug-in of this daemon; taken as an ordinary "
                "client\n",
                static_cast<void*>(this), verified, name.c_str());
        type = ConnectionIdentity::kOrdinaryClientType;
        acknowledged.clientType = type;
    }
    mIdentity.acknowledge(acknowledged, mHub ? static_cast<int>(mHub->options.daemonProcessId) : 0);
    QNLogDebug("<%p> - kProtocolTypeAck: { type: %d, name: %s }\n", static_cast<void*>(this), type,
               name.c_str());
    if (mIdentity.isRemote() || (verified != 0 && !peerIsLoopback()))
        answerAck();
    // Before the hub is told: what it does for a plug-in or its own connection may be written
    // here at once, and goes behind what came first.
    acknowledgementRead();
    if (mHub)
        mHub->hub.clientAcknowledged(*this);
}

void DeviceClient::refuseAck(const std::string& reason)
{
    const std::string record = qnd::protocol::EncodeAcknowledgement(qnd::protocol::Refusal(reason));
    Protocol::WriteToSocket(this, record.data(), static_cast<unsigned>(record.size()),
                            static_cast<unsigned>(mIdentity.protocolVersion()), Protocol::kProtocolTypeAck,
                            Protocol::kProtocolNotificationNone, static_cast<unsigned>(getpid()));
    // Refused, the acknowledgement was still read: the peer is written to in its form.
    acknowledgementRead();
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

// The command rate: commands a second on the hub's clock, the discard period past it (with its
// started and ended notices), and the answer to a command past its user's share.
bool DeviceClient::rateLimit(unsigned long long timestamp)
{
    if (mRateLimitingTimer)
        return true;
    const auto low = static_cast<std::uint32_t>(timestamp);
    const auto lastLow = static_cast<std::uint32_t>(mLastCommandTimestamp);
    QNLogDebug("[DeviceClient::rateLimit] { <%p>, %s } - count: %d of %d, timestamp diff: %d of %d\n",
               static_cast<void*>(this), logName(), mCommandCount, kCommandsPerSecond,
               static_cast<int>(low - lastLow), 1);
    mLastCommandTimestamp = timestamp;
    if (low != lastLow) {
        mCommandCount = 0;
        return false;
    }
    ++mCommandCount;
    return mCommandCount > kCommandsPerSecond;
}

bool DeviceClient::answerRefusal(const Protocol& packet, const char* limit)
{
    const std::string why = std::string("the hub did not relay the command: its user sends more than the hub "
                                        "takes from one user (") +
                            limit + "); send it again in a moment";
    QuenraDevice::Held<QNStringRef> message(QNStringCreateWithCString(why.c_str()));
    if (!__QNDeviceCenterAnswerCommandPost(packet.GetData(), packet.GetDataLength(),
                                           mIdentity.verifiedProcessId(), kRefusedCommandCode, message.get()))
        return false;
    if (badInputLog().allow())
        QNLogError(
            "[DeviceClient::handleProtocol] <%p> - Answered a command from %s with PID %d: its user (uid "
            "%ld) is past %s\n",
            static_cast<void*>(this), logName(), mIdentity.verifiedProcessId(), mIdentity.peerUid(), limit);
    return true;
}

void DeviceClient::sendRateLimitingPacket(bool started)
{
    writeOwn(nullptr, 0, 3,
             started ? Protocol::kProtocolTypeRateLimitingStarted : Protocol::kProtocolTypeRateLimitingEnded,
             Protocol::kProtocolNotificationStatus);
}

void DeviceClient::discardForRate(double seconds)
{
    if (!mRateLimitingTimer) {
        sendRateLimitingPacket(true);
        startRateLimitingTimer(seconds);
    }
    discardWholePackets();
}

void DeviceClient::startRateLimitingTimer(double length)
{
    const double seconds = length > 0 ? length
                           : mHub     ? mHub->options.rateLimitSeconds
                                      : QuenraDevice::Settings::DefaultOf(QuenraDevice::kRateLimitSeconds);
    auto timer = std::make_shared<boost::asio::steady_timer>(context());
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    mRateLimitingTimer = timer;
    auto reference = std::make_shared<ClientReference<DeviceClient>>(this);
    timer->async_wait([timer, reference](const boost::system::error_code& error) {
        RateLimitingCallback(timer.get(), reference->mClient, !error);
    });
}

void DeviceClient::RateLimitingCallback(boost::asio::steady_timer* timer, void* info, bool fired)
{
    auto* client = static_cast<DeviceClient*>(info);
    QND_ASSERT(client->mRateLimitingTimer.get() == timer, "client->mRateLimitingTimer == timer");
    if (fired)
        client->sendRateLimitingPacket(false);
    client->mRateLimitingTimer.reset();
}
