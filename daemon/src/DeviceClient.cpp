#include "DeviceClient.h"

#include "DaemonAssert.h"
#include "HubOptions.h"
#include "PassingPost.h"
#include "PostCoder.h"
#include "ReceivedCommand.h"
#include "ServiceManagerBase.h"
#include "UserShares.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "qnd/protocol/Acknowledgement.h"

#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// Keeps a client alive for a pending timer; released when the handler is done or dropped.
struct ClientReference
{
    explicit ClientReference(DeviceClient* client) : mClient(client) { mClient->retain(); }
    ~ClientReference() { mClient->release(); }
    ClientReference(const ClientReference&) = delete;
    ClientReference& operator=(const ClientReference&) = delete;
    DeviceClient* mClient;
};

std::string LogWho(const void* client)
{
    char text[64];
    std::snprintf(text, sizeof text, "[DeviceClient] <%p>", client);
    return text;
}

// What the buffered bytes begin with (Protocol::Judge); `length`, the packet's whole length
// once its header is in.
Protocol::ReadStatus JudgeBuffered(const Networking::SocketData& buffer, std::size_t& length)
{
    return Protocol::Judge(static_cast<const std::uint8_t*>(static_cast<const void*>(buffer.readOnlyBytes())),
                           buffer.length(), length);
}

} // namespace

DeviceClient::DeviceClient(boost::asio::io_context& context, Networking::PlatformSocket descriptor,
                           ClientOwner* server)
    : Networking::Socket(context, descriptor), mServer(server), mBadInputLog(LogWho(this))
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
    if (mServer)
        mServer->didReceiveClientDisconnect(this);
}

void DeviceClient::socketDataAvailable(Networking::Socket*)
{
    QNLogRuntime("[DeviceClient] ==> <%p>(%s) - %s\n", static_cast<void*>(this), logName(),
                 __PRETTY_FUNCTION__);
    const std::size_t before = mReceiveBuffer.length();
    // The rest of a post handed on as it arrives goes straight into its own storage.
    const std::size_t passed = mPassing && mReceiveBuffer.empty() ? mPassing->readFrom(*this) : 0;
    if (passed == 0)
        readAll(mReceiveBuffer);
    if (passed != 0 || mReceiveBuffer.length() != before)
        mLastInputAt = std::chrono::steady_clock::now();
    // A packet coming in counts against its user's share of the hub's memory.
    countInput();
    if (mServer && !mServer->admitsInput(this)) {
        watchPacketInProgress();
        return;
    }
    // During a discard period what the client sends is read and dropped, unanswered, whole
    // packets at a time; a packet begun in the period is dropped to its end after it too.
    if (mRateLimitingTimer || mDiscarding != 0) {
        const bool inStep = discardWholePackets();
        if (mRateLimitingTimer || !inStep) {
            mHeldPost.reset();
            countInput();
            watchPacketInProgress();
            return;
        }
    }
    handleBuffered();
    countInput();
    watchPacketInProgress();
    if (mServer)
        mServer->flushClients(this);
    scheduleTrim();
}

// Drops what is buffered a whole packet at a time. A packet whose bytes are still coming is
// followed to its end (mDiscarding), so that whatever comes after the discard starts at a
// packet; clearing the buffer wherever the next packet happened to begin would leave the
// stream out of step and end a lawful client for an "invalid packet". What is dropped still
// cost the hub its reading: it counts in its user's bytes. False when what came is no packet:
// the connection has ended.
bool DeviceClient::discardWholePackets()
{
    std::size_t dropped = 0;
    for (;;) {
        if (mDiscarding != 0) {
            const std::size_t skipped = std::min(mDiscarding, mReceiveBuffer.length());
            mReceiveBuffer.removeFirstBytes(skipped);
            mDiscarding -= skipped;
            dropped += skipped;
            if (mDiscarding != 0)
                break;
        }
        std::size_t length = 0;
        const Protocol::ReadStatus status = JudgeBuffered(mReceiveBuffer, length);
        if (status == Protocol::ReadStatus::Invalid) {
            chargeDropped(dropped);
            endForInvalidPacket(mReceiveBuffer.length());
            return false;
        }
        if (length == 0)
            break; // its header is not all here yet
        mDiscarding = length;
    }
    chargeDropped(dropped);
    countInput();
    return true;
}

// Past bytes that are no packet the stream has no next packet to find: the connection ends,
// so its peer sees the end and connects again, instead of waiting for answers to what it
// sends next.
void DeviceClient::endForInvalidPacket(std::size_t buffered)
{
    if (badInputLog().allow())
        QNLogError(
            "[DeviceClient] <%p>(%s) - invalid packet, %zu buffered bytes dropped; connection closed\n",
            static_cast<void*>(this), logName(), buffered);
    disconnect();
    releaseInput();
}

// Whether a packet has begun to arrive and is not all here.
bool DeviceClient::packetInProgress() const
{
    if (mDiscarding != 0 || mPassing)
        return true;
    if (mReceiveBuffer.length() == 0)
        return false;
    std::size_t length = 0;
    return JudgeBuffered(mReceiveBuffer, length) == Protocol::ReadStatus::NeedMore;
}

// A packet begun and not finished ends its connection when no byte comes for
// QND_PACKET_STALL_SECONDS: a peer that stopped in mid-packet would otherwise leave the
// connection silent, everything it sends next read as the rest of that packet.
void DeviceClient::watchPacketInProgress()
{
    if (!isConnected() || !packetInProgress()) {
        if (mPacketTimer) {
            mPacketTimer->cancel();
            mPacketTimer.reset();
        }
        return;
    }
    if (mPacketTimer)
        return; // it looks at the last byte's time when it fires
    const double seconds = mServer ? mServer->options().packetStallSeconds : 10.0;
    const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    auto timer = std::make_shared<boost::asio::steady_timer>(context());
    timer->expires_at(mLastInputAt + bound);
    mPacketTimer = timer;
    auto reference = std::make_shared<ClientReference>(this);
    timer->async_wait([timer, reference, bound, seconds](const boost::system::error_code& error) {
        DeviceClient* client = reference->mClient;
        if (client->mPacketTimer != timer)
            return;
        client->mPacketTimer.reset();
        if (error || !client->isConnected())
            return;
        if (std::chrono::steady_clock::now() - client->mLastInputAt < bound) {
            client->watchPacketInProgress();
            return;
        }
        if (!client->packetInProgress())
            return;
        if (client->badInputLog().allow())
            QNLogError("[DeviceClient] <%p>(%s) - no byte of a packet in %.1f s, %zu bytes of it read; "
                       "connection closed\n",
                       static_cast<void*>(client), client->logName(), seconds,
                       client->mReceiveBuffer.length());
        client->disconnect();
        client->releaseInput();
    });
}

void DeviceClient::scheduleTrim()
{
    // A large buffer stays for the next large packet while they come; an idle connection
    // gives it back, so a burst does not leave every client at its peak.
    if (mTrimTimer || mReceiveBuffer.trimIfIdle())
        return;
    auto timer = std::make_shared<boost::asio::steady_timer>(context());
    timer->expires_after(std::chrono::seconds(1));
    mTrimTimer = timer;
    auto reference = std::make_shared<ClientReference>(this);
    timer->async_wait([timer, reference](const boost::system::error_code& error) {
        DeviceClient* client = reference->mClient;
        if (client->mTrimTimer != timer)
            return;
        client->mTrimTimer.reset();
        if (!error && client->isConnected())
            client->scheduleTrim();
    });
}

void DeviceClient::releaseHeldPosts()
{
    if (!mHeldPost || mRateLimitingTimer)
        return;
    handleBuffered();
    countInput();
    if (mServer)
        mServer->flushClients(this);
}

QuenraDevice::LogLimiter& DeviceClient::badInputLog()
{
    return mServer ? mServer->inputLogOf(peerUid()) : mBadInputLog;
}

bool DeviceClient::isDaemon() const
{
    return mServer && mVerifiedProcessId != 0 && !isRemote() &&
           mVerifiedProcessId == static_cast<int>(mServer->options().daemonProcessId);
}

bool DeviceClient::postsWait() const
{
    return mServer && mServer->holdsPosts() && !isDaemon();
}

void DeviceClient::handleBuffered()
{
    for (;;) {
        std::unique_ptr<Protocol> packet;
        if (mPassing) {
            if (!mPassing->take(mReceiveBuffer))
                return;
            mPassing.reset();
            continue;
        }
        if (mHeldPost) {
            if (postsWait())
                return;
            packet = std::move(mHeldPost);
        } else {
            if (beginPassing()) {
                if (mRateLimitingTimer)
                    return;
                continue;
            }
            const std::size_t buffered = mReceiveBuffer.length();
            packet = Protocol::Create(&mReceiveBuffer);
            if (!packet) {
                if (buffered != 0 && mReceiveBuffer.length() == 0)
                    endForInvalidPacket(buffered);
                return;
            }
            if (packet->GetType() == Protocol::kProtocolTypePost && postsWait()) {
                mHeldPost = std::move(packet);
                return;
            }
        }
        handleProtocol(packet.get());
        if (mRateLimitingTimer)
            return; // what followed was dropped with the packet that started the period
    }
}

bool DeviceClient::beginPassing()
{
    if (!mServer || postsWait())
        return false;
    mPassing = PassingPost::Begin(*this, mReceiveBuffer);
    if (!mPassing)
        return false;
    // Decided on as a whole post is, while what came of it is still buffered: a refusal drops
    // it to its end as it would a whole one.
    handleProtocol(&mPassing->packet());
    if (mPassing->relayed()) {
        mReceiveBuffer.removeFirstBytes(mPassing->arrived());
        return true;
    }
    // Not relayed: dropped to its end as its bytes come, unless a discard period already does.
    mPassing.reset();
    if (!mRateLimitingTimer && mDiscarding == 0)
        discardWholePackets();
    return true;
}

PassingPost* DeviceClient::passing(const Protocol& packet) const
{
    return mPassing && &mPassing->packet() == &packet ? mPassing.get() : nullptr;
}

void DeviceClient::handleProtocol(Protocol* packet)
{
    QNLogRuntime("[DeviceClient] ==> <%p>(%s) - %s\n", static_cast<void*>(this), logName(),
                 __PRETTY_FUNCTION__);
    mProtocolVersion = static_cast<int>(packet->GetProtocolVersion());

    // Commands are counted per second of the hub's own clock: a timestamp the sender wrote
    // would let it choose its own rate.
    const auto timestamp = static_cast<unsigned long long>(mServer ? mServer->options().clock() : 0.0);

    if (packet->GetNotification() == Protocol::kProtocolNotificationCommand && rateLimit(timestamp)) {
        if (badInputLog().allow())
            QNLogError(
                "[DeviceClient::handleProtocol] <%p> - Dropping packet from %s with PID %d due to rate "
                "limiting\n",
                static_cast<void*>(this), logName(), static_cast<int>(packet->GetProcessID()));
        discardForRate();
        return;
    }

    switch (packet->GetType()) {
    case Protocol::kProtocolTypeAck:
        handleAck(*packet);
        break;
    case Protocol::kProtocolTypeRegister:
        mRegisteredNotifications.insert(packet->GetNotification());
        QNLogDebug("<%p> - kProtocolTypeRegister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        break;
    case Protocol::kProtocolTypeUnregister: {
        QNLogDebug("<%p> - kProtocolTypeUnregister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        mRegisteredNotifications.erase(packet->GetNotification());
        break;
    }
    case Protocol::kProtocolTypePost:
        if (const char* why = whyMayNotPost(*packet)) {
            if (badInputLog().allow())
                QNLogError("[DeviceClient::handleProtocol] <%p> - Dropping %s post from %s with PID %d: %s\n",
                           static_cast<void*>(this), Protocol::NotificationName(packet->GetNotification()),
                           logName(), mVerifiedProcessId, why);
            break;
        }
        if (!mServer)
            break;
        // Many connections of one user, each within its own limit, share one user's limits.
        if (!postsAreExempt(packet->GetNotification())) {
            const bool command = packet->GetNotification() == Protocol::kProtocolNotificationCommand;
            const ShareOwner owner = mServer->shareOwnerOf(*this);
            if (const char* limit = mServer->userShares().count(owner, command, packet->GetDataLength())) {
                // Its sender's other commands may be within the connection's own rate: this one
                // is answered, not dropped in silence.
                if (command && mServer->userShares().answersRefusal(owner) && answerRefusal(*packet, limit))
                    break;
                // Past its bytes, the connection waits until its user's debt is paid back:
                // then its next post, however large, is taken.
                const bool bytes = std::strcmp(limit, "QND_USER_POST_BYTES_PER_SECOND") == 0;
                const double seconds = bytes ? mServer->userShares().secondsUntilRepaid(owner) : 0.0;
                if (badInputLog().allow())
                    QNLogError(
                        "[DeviceClient::handleProtocol] <%p> - Dropping packet from %s with PID %d: its user "
                        "(uid %ld) is past %s\n",
                        static_cast<void*>(this), logName(), mVerifiedProcessId, peerUid(), limit);
                discardForRate(bytes ? std::max(seconds, kShortestWait) : 0.0);
                break;
            }
        }
        mServer->handleReceivedProtocolFromClient(this, packet);
        break;
    default:
        break;
    }
}

// Who may post what: every check of a sender's right to a kind of post is here. Statuses,
// responses and device closes speak for instruments: the daemon's, and a plug-in's for its own
// instrument only. Every other kind anyone verified or not may post (its receivers judge it).
const char* DeviceClient::whyMayNotPost(const Protocol& packet) const
{
    switch (packet.GetNotification()) {
    case Protocol::kProtocolNotificationStatus:
    case Protocol::kProtocolNotificationResponse:
    case Protocol::kProtocolNotificationDeviceClose:
        // Never a peer the hub could not verify, nor one on another host; announcing client
        // type 2 makes no one a plug-in.
        if (mVerifiedProcessId == 0 || isRemote())
            return "only the daemon and plug-ins post it";
        if (isDaemon())
            return nullptr;
        if (!mSpeaksForInstrument)
            return "only the daemon and plug-ins post it";
        return whyPluginMayNotPost(packet);
    default:
        return nullptr;
    }
}

// What the plug-in process bound to an instrument may post. Another process of the plug-in's
// user that got hold of this connection must not answer other users' commands (its answer would
// be relayed as the instrument's), nor speak for another instrument.
const char* DeviceClient::whyPluginMayNotPost(const Protocol& packet) const
{
    // A test hub's stand-in plug-ins are trusted as they are: no daemon launched them or hands
    // them commands.
    if (mCommandRoute != CommandRoute::ThroughDaemon)
        return nullptr;
    const std::optional<QuenraDevice::PostSummary> summary =
        QuenraDevice::PeekPost(packet.GetNotification(), packet.GetData(), packet.GetDataLength(), nullptr);
    if (!summary)
        return "a plug-in's post that cannot be read";
    if (strcasecmp(summary->devicePath.c_str(), mName.c_str()) != 0)
        return "a plug-in speaks for its own instrument only";
    if (packet.GetNotification() != Protocol::kProtocolNotificationResponse)
        return nullptr;
    // A command the plug-in made up itself (a button's measurement) is its own to answer.
    if (summary->receiptProcessIdentifier == mProcessIdentifier)
        return nullptr;
    ServiceManagerBase* manager = mServer ? mServer->serviceManager() : nullptr;
    if (!manager || !manager->pluginOwesAnswer(
                        *this, qndd::ReceiptKey(summary->receiptProcessIdentifier, summary->receiptTicket)))
        return "an answer to a command the plug-in was not handed, or has answered";
    return nullptr;
}

// The daemon's posts, and what the plug-ins it started may post for their instruments, are no
// user's share; anything else a plug-in's connection posts counts against its user's.
bool DeviceClient::postsAreExempt(Protocol::Notification notification) const
{
    if (isDaemon())
        return true;
    if (!isExemptFromShares())
        return false;
    return notification == Protocol::kProtocolNotificationStatus ||
           notification == Protocol::kProtocolNotificationResponse ||
           notification == Protocol::kProtocolNotificationDeviceClose;
}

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
    if (mServer) {
        const PeerIdentity& identity = mServer->peerIdentity();
        // A lookup that found nothing at accept is made again: the peer is still there.
        if (!mPeerLooked || !mPeer) {
            mPeer = identity.findPeerSocket(descriptor());
            mPeerLooked = true;
        }
        if (mPeer && !mPeer->gone() && !identity.processHoldsSocket(pid, mPeer->inode)) {
            // Asked once more before refusing: what the kernel said at accept may be stale.
            if (std::optional<PeerSocket> again = identity.findPeerSocket(descriptor()))
                mPeer = again;
        }
        if (mPeer) {
            if (mPeer->gone() || !identity.processHoldsSocket(pid, mPeer->inode)) {
                if (badInputLog().allow())
                    QNLogError(
                        "[DeviceClient] <%p> - refused Ack: process %d (uid %u) is not the peer of this "
                        "connection\n",
                        static_cast<void*>(this), pid, static_cast<unsigned>(mPeer->uid));
                refuseAck("process " + std::to_string(pid) + " is not the peer of this connection");
                return;
            }
            verified = pid;
        } else if (mServer->options().remoteClients) {
            // A peer on another host: no process of ours to read, so the hub vouches for the
            // connection itself. What it claims (a process id, the daemon's, another peer's
            // identifier, being a plug-in) counts for nothing.
            if (mRemoteIdentity == 0) {
                mRemoteIdentity = mServer->issueRemoteIdentity();
                if (mRemoteIdentity == 0) {
                    refuseAck("the hub has no identity left for clients on other hosts");
                    return;
                }
                QNLogInfo("[DeviceClient] <%p> - a client on another host (%s): identity %d\n",
                          static_cast<void*>(this), name.c_str(), mRemoteIdentity);
            }
            verified = mRemoteIdentity;
            identifier = RemoteProcessIdentifier(mRemoteIdentity, identifier);
            if (type == kPluginClientType) {
                if (badInputLog().allow())
                    QNLogError("[DeviceClient] <%p> - a client on another host cannot serve a device; taken "
                               "as an ordinary client\n",
                               static_cast<void*>(this));
                type = kOrdinaryClientType;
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
        const char* holder = nullptr;
        if (!isRemote() && mServer->processIdentifierInUse(identifier, this, verified))
            holder = "connection";
        else if (!isRemote() && verified != 0 && !mServer->claimProcessIdentifier(identifier, verified))
            holder = "process";
        if (holder) {
            if (badInputLog().allow())
                QNLogError("[DeviceClient] <%p> - refused Ack: process identifier %s belongs to another %s\n",
                           static_cast<void*>(this), identifier.c_str(), holder);
            refuseAck("process identifier " + identifier + " belongs to another " + holder);
            return;
        }
    }

    mClientType = type;
    mProcessId = pid;
    mProcessIdentifier = identifier;
    mName = name;
    mVerifiedProcessId = verified;
    mAcknowledged = true;
    if (mServer && verified != 0 && !isRemote()) {
        const int self = static_cast<int>(::getpid());
        mOwnProcess = verified == self || mServer->peerIdentity().parentProcess(verified) == self;
    }
    QNLogDebug("<%p> - kProtocolTypeAck: { type: %d, name: %s }\n", static_cast<void*>(this), type,
               name.c_str());
    if (isRemote() || (verified != 0 && !peerIsLoopback()))
        answerAck();
    if (mClientType == kPluginClientType && mServer)
        mServer->didReceiveClientRegisteredAsServer(this);
    if (isDaemon())
        mServer->daemonConnected();
}

void DeviceClient::refuseAck(const std::string& reason)
{
    const std::string record = qnd::protocol::EncodeAcknowledgement(qnd::protocol::Refusal(reason));
    Protocol::WriteToSocket(this, record.data(), static_cast<unsigned>(record.size()),
                            static_cast<unsigned>(mProtocolVersion), Protocol::kProtocolTypeAck,
                            Protocol::kProtocolNotificationNone, static_cast<unsigned>(getpid()));
}

void DeviceClient::answerAck()
{
    const std::string record =
        qnd::protocol::EncodeAcknowledgement({mClientType, mVerifiedProcessId, mProcessIdentifier, mName});
    Protocol::WriteToSocket(this, record.data(), static_cast<unsigned>(record.size()),
                            static_cast<unsigned>(mProtocolVersion), Protocol::kProtocolTypeAck,
                            Protocol::kProtocolNotificationNone, static_cast<unsigned>(getpid()));
}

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
    if (!__QNDeviceCenterAnswerCommandPost(packet.GetData(), packet.GetDataLength(), mVerifiedProcessId,
                                           kRefusedCommandCode, message.get()))
        return false;
    if (badInputLog().allow())
        QNLogError(
            "[DeviceClient::handleProtocol] <%p> - Answered a command from %s with PID %d: its user (uid "
            "%ld) is past %s\n",
            static_cast<void*>(this), logName(), mVerifiedProcessId, peerUid(), limit);
    return true;
}

void DeviceClient::sendRateLimitingPacket(bool started)
{
    Protocol::WriteToSocket(this, nullptr, 0, 3,
                            started ? Protocol::kProtocolTypeRateLimitingStarted
                                    : Protocol::kProtocolTypeRateLimitingEnded,
                            Protocol::kProtocolNotificationStatus, static_cast<unsigned>(getpid()));
}

void DeviceClient::discardForRate(double seconds)
{
    if (!mRateLimitingTimer) {
        sendRateLimitingPacket(true);
        startRateLimitingTimer(seconds);
    }
    discardWholePackets();
}

void DeviceClient::chargeDropped(std::size_t bytes)
{
    if (mServer && bytes != 0 && !isExemptFromShares())
        mServer->userShares().charge(mServer->shareOwnerOf(*this), bytes);
}

bool DeviceClient::stalled(double now)
{
    const std::size_t pending = pendingOutput();
    if (pending == 0 || pending < mOutputMark || mProgressSeen < 0) {
        mProgressSeen = now;
        mOutputMark = pending;
    }
    if (pending == 0 || now - mProgressSeen < kStallSeconds)
        return false;
    // Nothing moved for a while: either the peer stopped reading, and the kernel still holds
    // what it was sent, or the hub was too busy to write to it (its peer read everything the
    // kernel had): only the first is the peer's doing.
    int unsent = 0;
    return ::ioctl(descriptor(), SIOCOUTQ, &unsent) != 0 || unsent > 0;
}

void DeviceClient::noteQueued()
{
    mOutputMark = pendingOutput();
}

void DeviceClient::releaseInput()
{
    mReceiveBuffer.release();
    mHeldPost.reset();
    // Its readers' packets are completed, so that they read on; the post itself goes once the
    // relay that may be handing it on (this connection dropped as its own receiver) is done.
    if (mPassing)
        mPassing->abandon();
    countInput();
}

void DeviceClient::countInput()
{
    if (!mServer)
        return;
    const std::size_t input = isConnected() && !isExemptFromShares()
                                  ? mReceiveBuffer.length() + (mHeldPost ? mHeldPost->GetLength() : 0) +
                                        (mPassing ? mPassing->arrived() : 0)
                                  : 0;
    const ShareOwner owner = mServer->shareOwnerOf(*this);
    if (input == mCountedInput && (input == 0 || owner == mCountedOwner))
        return;
    mServer->countUserInput(mCountedOwner, mCountedInput, owner, input);
    mCountedInput = input;
    mCountedOwner = owner;
}

void DeviceClient::startRateLimitingTimer(double length)
{
    const double seconds = length > 0 ? length : mServer ? mServer->options().rateLimitSeconds : 30.0;
    auto timer = std::make_shared<boost::asio::steady_timer>(context());
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    mRateLimitingTimer = timer;
    auto reference = std::make_shared<ClientReference>(this);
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

std::string DeviceClient::RemoteProcessIdentifier(int identity, const std::string& announced)
{
    const std::size_t dash = announced.find('-');
    std::string rest = dash == std::string::npos ? announced : announced.substr(dash + 1);
    std::string identifier = std::to_string(identity) + "-" + rest;
    // The record's field holds 1,023 bytes of text.
    if (identifier.size() > 1023)
        identifier.resize(1023);
    return identifier;
}
