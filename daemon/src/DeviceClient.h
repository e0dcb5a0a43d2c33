#pragma once

// One connection to the hub: cuts packets out of what the peer sends, keeps who the
// peer is, counts its command posts, and hands its posts to the server to relay.

#include "ClientOwner.h"
#include "ConnectionIdentity.h"
#include "ReadRate.h"
#include "ReaderProgress.h"
#include "WarmStorage.h"

#include "QuenraDevice/LogLimiter.h"
#include "QuenraDevice/Networking/Socket.h"
#include "QuenraDevice/SteadyClock.h"
#include "qnd/protocol/Protocol.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class PassingPost;

class DeviceClient : public Networking::Socket
{
public:
    static constexpr int kCommandsPerSecond = 50;
    // The code of a command the hub answers itself, unrelayed: the instrument is not available to it.
    static constexpr int kRefusedCommandCode = 23;

    DeviceClient(boost::asio::io_context& context, Networking::PlatformSocket descriptor,
                 const ClientParts* hub);
    ~DeviceClient() override;

    void socketConnected(Networking::Socket* socket, bool connected) override;
    void socketDisconnected(Networking::Socket* socket) override;
    void socketDataAvailable(Networking::Socket* socket) override;

    void handleProtocol(Protocol* packet);
    // True when the command packet with `timestamp` must be dropped.
    bool rateLimit(unsigned long long timestamp);
    // kProtocolTypeRateLimitingStarted when true, ...Ended when false.
    void sendRateLimitingPacket(bool started);
    static void RateLimitingCallback(boost::asio::steady_timer* timer, void* info, bool fired);

    // Who the peer is, as the hub decided it (see ConnectionIdentity).
    const ConnectionIdentity& identity() const { return mIdentity; }
    ConnectionIdentity& identity() { return mIdentity; }
    // Handles what waited for the daemon's own connection (see ClientParts::holdingPosts).
    void releaseHeldPosts();
    // Bytes received and not yet cut into packets (a packet still coming in).
    std::size_t bufferedInput() const { return mReceiveBuffer.length(); }
    // The connection is being dropped: what it read and did not hand on goes at once, and its
    // user's count with it, instead of when the last reference to it goes.
    void releaseInput();

    // Whether what waits to be sent here has not moved for ReaderProgress::kStallSeconds while
    // the kernel still holds bytes the peer has not taken: a peer that stopped reading.
    // Progress is seen when asked (at each relay to it), on `now` (seconds).
    bool stalled(double now);
    // A relay just queued a post here: what is pending now is the mark progress is seen against.
    void noteQueued() { mProgress.queued(pendingOutput()); }
    // What was still waiting here once the hub last sent what it had queued (see
    // DeviceServer::flushClients): a post queued since is not backlog, however large.
    std::size_t backlog() const { return mProgress.backlog(pendingOutput()); }
    void noteBacklog()
    {
        mProgress.sent(pendingOutput());
        noteReadRate();
    }
    // How fast this peer has taken what it was sent, in bytes a second, over the time it had
    // bytes waiting (seen at each send); 0 while it has never had to be waited for.
    double readRate() const
    {
        const Pace taken = pace();
        return mReadRate.bytesPerSecond(taken.bytes, taken.seconds);
    }

    // Nothing is written to a connection before the hub has read its acknowledgement: until
    // then it does not know the header form its peer reads. A post for it meanwhile
    // (`processId`: its sender's; `whole`: false for a large post still arriving) is kept,
    // charged to the connection's user at what it takes, and written in the
    // acknowledgement's form once that is read. One that no longer fits in kKeptBytes, or in
    // half of what its user may have waiting (QND_USER_QUEUE_LIMIT), is left out, counted,
    // and the peer told of it behind the posts that were kept. False once the acknowledgement
    // was read: the caller writes the post now.
    bool keepsUntilAcknowledged(const Protocol& packet, std::uint32_t processId, bool whole)
    {
        // Once read, never again: the relay asks here for every receiver of every post.
        return !mAcknowledgementRead.load(std::memory_order_acquire) &&
               keepEarly(whole ? packet.GetData() : nullptr, packet.GetDataLength(), whole, packet.GetType(),
                         packet.GetNotification(), processId);
    }
    // The same for a post the hub made for this receiver in another's place (a stand-in).
    bool keepsUntilAcknowledged(const void* data, std::size_t length, Protocol::Type type,
                                Protocol::Notification notification, std::uint32_t processId)
    {
        return !mAcknowledgementRead.load(std::memory_order_acquire) &&
               keepEarly(data, length, true, type, notification, processId);
    }
    static constexpr std::size_t kKeptBytes = 64 * 1024;

    // The large post of this connection's being handed on as it arrives, when `packet` is it
    // (see PassingPost); null for any other packet.
    PassingPost* passing(const Protocol& packet) const;

    // The server is going away: no more calls into it.
    void detachServer() { mHub = nullptr; }

private:
    // Cuts packets from the receive buffer and handles them; stops at the first post that
    // must wait for the daemon, which is kept with everything behind it.
    void handleBuffered();
    bool postsWait() const;
    // Takes over a large post still coming (see PassingPost) and decides on it as on a whole one;
    // false when the front packet is no such post.
    bool beginPassing();
    void handleAck(const Protocol& packet);
    // Tells the peer that its acknowledgement is refused and why: all it posts on this
    // connection is relayed as from an unknown sender, which every receiver drops.
    void refuseAck(const std::string& reason);
    // Tells a peer that did not come over loopback who it is to the hub (an acknowledgement
    // record back): its process identifier and the process id its posts are relayed with.
    void answerAck();
    // Answers a command past its user's share (`limit` names the setting) with an error, so that
    // its sender need not wait; false when it cannot be (its receipt is not the sender's own).
    bool answerRefusal(const Protocol& packet, const char* limit);
    // `length` in seconds; 0: QND_RATE_LIMIT_SECONDS.
    void startRateLimitingTimer(double length = 0);
    // Bytes read and dropped unrelayed still count in the user's byte share.
    void chargeDropped(std::size_t bytes);
    // The shortest discard period for a user past its bytes.
    static constexpr double kShortestWait = 0.05;
    // Gives a large receive buffer back once the connection has been idle for a while.
    void scheduleTrim();
    // Drops what is buffered and starts a discard period unless one runs, of `seconds` (0:
    // QND_RATE_LIMIT_SECONDS).
    void discardForRate(double seconds = 0);
    bool discardWholePackets();
    void endForInvalidPacket(std::size_t buffered);
    bool packetInProgress() const;
    void watchPacketInProgress();
    void noteReadRate();
    // Tells the server what this connection holds read and not handed on (its receive buffer
    // and a post that waits), counted for its user's share.
    void countInput();
    // Keeps a post of `processId`'s for the connection before its acknowledgement, charged to
    // its user (see keepsUntilAcknowledged).
    bool keepEarly(const void* data, std::size_t length, bool whole, Protocol::Type type,
                   Protocol::Notification notification, std::uint32_t processId);
    // Writes a packet of the hub's own (`version` 0: in the connection's form), or keeps it
    // until the acknowledgement is read (see keepsUntilAcknowledged).
    void writeOwn(const void* data, unsigned length, unsigned version, Protocol::Type type,
                  Protocol::Notification notification);
    // Keeps a packet for the connection, or counts it left out past kKeptBytes (`whole` false:
    // its payload is not all here); false once the acknowledgement was read (nothing changes).
    bool keep(const void* data, std::size_t length, bool whole, Protocol::Type type,
              Protocol::Notification notification, std::uint32_t processId, std::uint64_t timestamp,
              unsigned version);
    // The acknowledgement was read, taken or refused: the connection's form is known, and
    // what was kept for it is written in it, behind the answer to that acknowledgement.
    void acknowledgementRead();
    // The connection is gone: what was kept for it goes.
    void dropKept();
    // What the posts kept for the connection take, counted in its user's queue.
    std::size_t keptTaken() const;
    std::size_t keptTakenLocked() const;
    // Whether `more` bytes kept here keep its user within half of QND_USER_QUEUE_LIMIT.
    bool withinUsersQueue(std::size_t more) const;
    // `packet` is a plug-in's answer to a client that has left.
    bool answersDepartedClient(const Protocol& packet) const;
    const char* logName() const { return mIdentity.name().c_str(); }
    const QuenraDevice::SteadyClock& clock() const;

    int mCommandCount = 0;
    unsigned long long mLastCommandTimestamp = 0;
    Networking::SocketData mReceiveBuffer;
    const ClientParts* mHub; // not owned; null once the hub is going away
    // Beside the identity, which every relay reads too: see keepsUntilAcknowledged.
    std::atomic<bool> mAcknowledgementRead{false};
    ConnectionIdentity mIdentity;
    std::shared_ptr<boost::asio::steady_timer> mRateLimitingTimer;
    std::shared_ptr<boost::asio::steady_timer> mTrimTimer; // set while a trim waits
    // Bytes of a discarded packet still to come, dropped as they do.
    std::size_t mDiscarding = 0;
    std::shared_ptr<boost::asio::steady_timer> mPacketTimer; // set while a packet is in progress
    QuenraDevice::SteadyClock::TimePoint mLastInputAt;       // when the last byte came

    // Warnings about what this peer sends: a few per interval, the rest counted, over all the
    // connections of its user (the server's), or of this one when it has no server.
    QuenraDevice::LogLimiter& badInputLog();
    QuenraDevice::LogLimiter mBadInputLog;
    std::unique_ptr<Protocol> mHeldPost;   // the first post that waits for the daemon
    std::unique_ptr<PassingPost> mPassing; // a large post handed on as it arrives
    WarmStorage mPassingStorage;           // its storage, kept for the next
    // What countInput last told the server, and for whom.
    std::size_t mCountedInput = 0;
    std::int64_t mCountedOwner = 0;
    ReaderProgress mProgress;
    ReadRate mReadRate;

    // What came for the connection before its acknowledgement was read (keepsUntilAcknowledged),
    // under mKeptMutex with the flag that ends the keeping (mAcknowledgementRead).
    struct KeptPost
    {
        std::string payload;
        Protocol::Type type;
        Protocol::Notification notification;
        std::uint32_t processId;
        std::uint64_t timestamp;
        unsigned version; // 0: the acknowledgement's
    };
    mutable std::mutex mKeptMutex;
    std::vector<KeptPost> mKept;
    std::size_t mKeptPayloads = 0; // the payloads' storage
    // Left out, past what may be kept.
    std::size_t mLeftOutPosts = 0;
    std::size_t mLeftOutBytes = 0;
};
