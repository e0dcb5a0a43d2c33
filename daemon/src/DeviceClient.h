#pragma once

// One connection to the hub: cuts packets out of what the peer sends, keeps who the
// peer is, counts its command posts, and hands its posts to the server to relay.

#include "ClientOwner.h"
#include "PeerIdentity.h"
#include "ReadRate.h"
#include "ReaderProgress.h"
#include "WarmStorage.h"

#include "QuenraDevice/LogLimiter.h"
#include "QuenraDevice/Networking/Socket.h"
#include "QuenraDevice/SteadyClock.h"
#include "qnd/protocol/Protocol.h"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

class PassingPost;

class DeviceClient : public Networking::Socket
{
public:
    static constexpr int kPluginClientType = 2;
    static constexpr int kOrdinaryClientType = 1;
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

    int clientType() const { return mClientType; }
    const std::string& name() const { return mName; }
    int processId() const { return mProcessId; }
    const std::string& processIdentifier() const { return mProcessIdentifier; }
    int protocolVersion() const { return mProtocolVersion; }
    // The process the kernel says is on the other end, once an acknowledgement named it; 0 none.
    int verifiedProcessId() const { return mVerifiedProcessId; }
    bool isRateLimited() const { return mRateLimitingTimer != nullptr; }
    // A set: registering a kind twice keeps it once.
    const std::set<Protocol::Notification>& registeredNotifications() const
    {
        return mRegisteredNotifications;
    }

    // The peer's socket as the hub found it on accepting (none: another host).
    void setPeer(const std::optional<PeerSocket>& peer)
    {
        mPeer = peer;
        mPeerLooked = true;
    }
    const std::optional<PeerSocket>& peer() const { return mPeer; }
    // The peer's user, -1 when the peer is on another host or not looked up.
    long peerUid() const { return mPeer ? static_cast<long>(mPeer->uid) : -1L; }
    // True once the peer is verified as the hub's own process or a plug-in process it started.
    bool isOwnProcess() const { return mOwnProcess; }
    // Set by the hub when, before any acknowledgement, it found that its own process tree
    // holds the peer's socket (asked once, when the peer's user reached a limit).
    void setOwnProcess() { mOwnProcess = true; }
    bool ownershipAsked() const { return mOwnershipAsked; }
    void setOwnershipAsked() { mOwnershipAsked = true; }
    // True once an acknowledgement was taken (whether or not its process could be verified).
    bool isAcknowledged() const { return mAcknowledged; }
    // The daemon's own connection: its posts never wait.
    bool isDaemon() const;
    // Handles what waited for the daemon's own connection (see DeviceServer::holdsPosts).
    void releaseHeldPosts();
    // Set by the service manager once it bound this connection to the plug-in process it
    // launched for an instrument: from then on it speaks for that instrument.
    void setSpeaksForInstrument() { mSpeaksForInstrument = true; }
    bool speaksForInstrument() const { return mSpeaksForInstrument; }
    // Whether this connection is a plug-in process the daemon launched: the daemon alone then
    // hands it the commands for its instrument (one queue per instrument, in the order the
    // hub received them), and the hub relays it no other process's commands.
    enum class CommandRoute
    {
        Unknown,       // not asked yet
        Relayed,       // every command, as relayed
        ThroughDaemon, // the daemon's commands and its own only
    };
    CommandRoute commandRoute() const { return mCommandRoute; }
    void setCommandRoute(CommandRoute route) { mCommandRoute = route; }
    // True for a peer on another host, once its acknowledgement gave it an identity of the
    // hub's (verifiedProcessId() is then that identity, never a local process id).
    bool isRemote() const { return mRemoteIdentity != 0; }

    // The daemon and the plug-ins it started: their posts and queues are no user's share.
    bool isExemptFromShares() const { return mOwnProcess || mSpeaksForInstrument || isDaemon(); }
    // Bytes received and not yet cut into packets (a packet still coming in).
    std::size_t bufferedInput() const { return mReceiveBuffer.length(); }
    // For a peer the kernel does not know here (another host): the owner that every connection
    // from its host (its network, see DeviceServer::RemoteHostKey) shares, and the owner of its
    // own address within that host, whose part of the host's shares it spends (see
    // RelayAudience::ShareOwnerOf); 0 when none was given.
    void setRemoteHost(std::int64_t host, std::int64_t address)
    {
        mRemoteHost = host;
        mRemoteAddress = address;
    }
    std::int64_t remoteHost() const { return mRemoteHost; }
    std::int64_t remoteAddress() const { return mRemoteAddress; }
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
    double readRate() const { return mReadRate.bytesPerSecond(); }

    // The large post of this connection's being handed on as it arrives, when `packet` is it
    // (see PassingPost); null for any other packet.
    PassingPost* passing(const Protocol& packet) const;

    // The server is going away: no more calls into it.
    void detachServer() { mHub = nullptr; }

    // The process identifier a remote connection goes by: its identity, then what follows the
    // first "-" of the identifier it announced, so receivers see the identity the hub vouches for.
    static std::string RemoteProcessIdentifier(int identity, const std::string& announced);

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
    // Null when this connection may post `packet`, else why not (see the definition).
    const char* whyMayNotPost(const Protocol& packet) const;
    // A plug-in's post that speaks for an instrument: only for its own, and only answers to the
    // commands it was handed (or made up itself).
    const char* whyPluginMayNotPost(const Protocol& packet) const;
    // Whether this connection's own posts of `notification` are no user's share.
    bool postsAreExempt(Protocol::Notification notification) const;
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
    void watchPassingReaders();
    void noteReadRate();
    // Tells the server what this connection holds read and not handed on (its receive buffer
    // and a post that waits), counted for its user's share.
    void countInput();
    const char* logName() const { return mName.c_str(); }
    const QuenraDevice::SteadyClock& clock() const;

    int mCommandCount = 0;
    unsigned long long mLastCommandTimestamp = 0;
    Networking::SocketData mReceiveBuffer;
    const ClientParts* mHub; // not owned; null once the hub is going away
    int mClientType = 0;
    std::string mName;
    std::set<Protocol::Notification> mRegisteredNotifications;
    int mProtocolVersion = 1;
    int mProcessId = 0;
    std::string mProcessIdentifier;
    std::shared_ptr<boost::asio::steady_timer> mRateLimitingTimer;
    std::shared_ptr<boost::asio::steady_timer> mTrimTimer; // set while a trim waits
    // Bytes of a discarded packet still to come, dropped as they do.
    std::size_t mDiscarding = 0;
    std::shared_ptr<boost::asio::steady_timer> mPacketTimer;  // set while a packet is in progress
    std::shared_ptr<boost::asio::steady_timer> mPassingTimer; // set while a passing post has readers
    QuenraDevice::SteadyClock::TimePoint mLastInputAt;        // when the last byte came

    // Warnings about what this peer sends: a few per interval, the rest counted, over all the
    // connections of its user (the server's), or of this one when it has no server.
    QuenraDevice::LogLimiter& badInputLog();
    QuenraDevice::LogLimiter mBadInputLog;
    bool mPeerLooked = false;
    std::optional<PeerSocket> mPeer;
    int mVerifiedProcessId = 0;
    bool mOwnProcess = false;
    bool mOwnershipAsked = false;
    bool mAcknowledged = false;
    std::unique_ptr<Protocol> mHeldPost;   // the first post that waits for the daemon
    std::unique_ptr<PassingPost> mPassing; // a large post handed on as it arrives
    WarmStorage mPassingStorage;           // its storage, kept for the next
    bool mSpeaksForInstrument = false;
    CommandRoute mCommandRoute = CommandRoute::Unknown;
    int mRemoteIdentity = 0; // issued once per connection
    std::int64_t mRemoteHost = 0;
    std::int64_t mRemoteAddress = 0;
    // What countInput last told the server, and for whom.
    std::size_t mCountedInput = 0;
    std::int64_t mCountedOwner = 0;
    ReaderProgress mProgress;
    ReadRate mReadRate;
};
