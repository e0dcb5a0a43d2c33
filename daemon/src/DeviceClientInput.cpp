// DeviceClient's reading: what the peer sends is read, counted in its user's queue, cut into
// packets and handled, or dropped whole packets at a time during a discard period; a packet
// that stops coming, or bytes that are no packet, end the connection.

#include "ClientReference.h"
#include "DeviceClient.h"

#include "HubOptions.h"
#include "PassingPost.h"
#include "RelayAudience.h"
#include "UserQueues.h"
#include "UserShares.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <algorithm>
#include <chrono>
#include <memory>

namespace {

// What the buffered bytes begin with (Protocol::Judge); `length`, the packet's whole length
// once its header is in.
Protocol::ReadStatus JudgeBuffered(const Networking::SocketData& buffer, std::size_t& length)
{
    return Protocol::Judge(static_cast<const std::uint8_t*>(static_cast<const void*>(buffer.readOnlyBytes())),
                           buffer.length(), length);
}

} // namespace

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
        mLastInputAt = clock().now();
    // A packet coming in counts against its user's share of the hub's memory.
    countInput();
    if (mHub && !mHub->hub.clientRead(*this)) {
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
    if (mPassing)
        mPassing->watchReaders();
    if (mHub)
        mHub->hub.clientHandledInput(*this);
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
    const double seconds = mHub ? mHub->options.packetStallSeconds
                                : QuenraDevice::Settings::DefaultOf(QuenraDevice::kPacketStallSeconds);
    const auto bound = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    auto timer = std::make_shared<boost::asio::steady_timer>(context());
    timer->expires_after(bound - std::min(bound, clock().now() - mLastInputAt));
    mPacketTimer = timer;
    auto reference = std::make_shared<ClientReference<DeviceClient>>(this);
    timer->async_wait([timer, reference, bound, seconds](const boost::system::error_code& error) {
        DeviceClient* client = reference->mClient;
        if (client->mPacketTimer != timer)
            return;
        client->mPacketTimer.reset();
        if (error || !client->isConnected())
            return;
        if (client->clock().now() - client->mLastInputAt < bound) {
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
    if (mTrimTimer)
        return;
    const bool bufferTrimmed = mReceiveBuffer.trimIfIdle();
    if (mPassingStorage.trimIfIdle(clock().now()) && bufferTrimmed)
        return;
    auto timer = std::make_shared<boost::asio::steady_timer>(context());
    timer->expires_after(std::chrono::seconds(1));
    mTrimTimer = timer;
    auto reference = std::make_shared<ClientReference<DeviceClient>>(this);
    timer->async_wait([timer, reference](const boost::system::error_code& error) {
        DeviceClient* client = reference->mClient;
        if (client->mTrimTimer != timer)
            return;
        client->mTrimTimer.reset();
        if (!error && client->isConnected())
            client->scheduleTrim();
    });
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
    if (!mHub || postsWait())
        return false;
    mPassing = PassingPost::Begin(*this, mIdentity, mReceiveBuffer, mPassingStorage, clock());
    if (!mPassing)
        return false;
    // Decided on as a whole post is, while what came of it is still buffered: a refusal drops
    // it to its end as it would a whole one.
    handleProtocol(&mPassing->arrivingPacket());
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
    return mPassing && &mPassing->arrivingPacket() == &packet ? mPassing.get() : nullptr;
}

void DeviceClient::chargeDropped(std::size_t bytes)
{
    if (mHub && bytes != 0 && !mIdentity.isExemptFromShares())
        mHub->shares.charge(RelayAudience::ShareOwnerOf(mIdentity), bytes);
}

void DeviceClient::releaseInput()
{
    mReceiveBuffer.release();
    mPassingStorage.release();
    mHeldPost.reset();
    dropKept();
    // Its readers' packets are completed, so that they read on; the post itself goes once the
    // relay that may be handing it on (this connection dropped as its own receiver) is done.
    if (mPassing)
        mPassing->abandon();
    countInput();
}

void DeviceClient::countInput()
{
    if (!mHub)
        return;
    // At what it takes: a packet still coming costs its storage, not the bytes that came; what
    // is kept for the connection until it acknowledges counts as its own.
    const std::size_t input = isConnected() && !mIdentity.isExemptFromShares()
                                  ? std::max(mReceiveBuffer.length(), mReceiveBuffer.storageTaken()) +
                                        (mHeldPost ? mHeldPost->GetLength() : 0) +
                                        (mPassing ? mPassing->storageTaken() : 0) + keptTaken()
                                  : 0;
    const ShareOwner owner = RelayAudience::ShareOwnerOf(mIdentity);
    if (input == mCountedInput && (input == 0 || owner == mCountedOwner))
        return;
    mHub->queues.count(mCountedOwner, mCountedInput, owner, input);
    mCountedInput = input;
    mCountedOwner = owner;
}
