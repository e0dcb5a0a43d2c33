#pragma once

// The distributed device center: the process's hub client. Everything that touches the
// socket, the observers and the device records runs on the main run loop; the post
// functions encode on the calling thread and queue the bytes for the loop to send.
// Its parts, by what they do: CenterConnection.cpp (the connection and this process's
// identity at the hub), CenterOutgoing.cpp (the outgoing queue, the relay-back that confirms
// delivery, answers of our own when nobody else can give them), CenterDelivery.cpp (what
// arrives: checks, what is decoded, delivery), CenterObservers.cpp (observers and device
// records), CenterWaits.cpp (every wait on the main loop) and DistributedCenter.cpp (the C API).

#include "PollAnswer.h"
#include "PostCoder.h"

#include "QuenraDevice/LogLimiter.h"
#include "QuenraDevice/Networking/Socket.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "qnd/protocol/Protocol.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace QuenraDevice {

// Posts kept while the hub is away or has us rate-limited; the oldest go first beyond this.
constexpr std::size_t kMaxQueuedPackets = 10000;
// How long a flush (QNDeviceCenterRunLoopOnce, the process's exit) waits for the hub to relay
// this process's posts back to it.
constexpr double kDeliveryWaitSeconds = 2.0;
// Refusals of the hub in a row after which this process's queued commands fail.
constexpr int kMaxRefusals = 3;
// The code of a command that could not be sent: the instrument is not available to it.
constexpr std::int32_t kRefusedCommandCode = 23;
// A refused process waits QND_CENTER_RECONNECT seconds before its first new connection, twice
// as long before each further one in a row, up to this many times as long.
constexpr double kMaxRefusalBackoff = 32.0;
// Commands of ours the hub relayed that wait for their answer, and tickets answered here
// already because the hub went first, kept at most.
constexpr std::size_t kMaxAwaitedCommands = 10000;
constexpr std::size_t kMaxFailedTickets = 1000;
// The code of a command whose body could not be read.
constexpr std::int32_t kUnreadableCommandCode = 13;
// Why a command of ours was not sent, or not relayed, while the hub rate-limits this process.
constexpr const char* kRateLimitedReason =
    "the hub rate-limits this process (more than 51 commands in one second): it relays nothing of it "
    "for a while; the command was not sent";

enum class ObserverKind
{
    Command,
    Device,
    Response,
    Message,
    MessageSender,     // messages, with who sent them
    AnyResponse,       // every response, whoever it answers (the daemon's, to know what is answered)
    UnreadableCommand, // commands whose header can be read but not the rest
    CommandHeader,     // a command's header, which says whether its body is wanted
    HubLost,           // the hub dropped this process's connection
};

struct Observer
{
    ObserverKind kind;
    void* context;
    bool allDevices;
    std::string deviceName;
    void* callback;
    bool alive = true;
};

// Collects what Protocol writes, so that a packet leaves in one write.
struct PacketBuffer
{
    std::string bytes;
    void write(const void* data, std::size_t length) { bytes.append(static_cast<const char*>(data), length); }
};

struct Outgoing
{
    bool isAck = false;
    Protocol::Notification notification = Protocol::kProtocolNotificationNone;
    HeldData payload;
    // What was encoded, kept until sent: a hub on another host may give this process another
    // identifier before it goes out.
    std::optional<Post> post;
    // Of a command of ours: responses that came while the hub had not relayed it back yet (the
    // hub answers a command it will not relay), and whether the last of them came.
    int answersSeen = 0;
    bool answered = false;
};

// A command of ours the hub relayed, and how many responses it still takes.
struct AwaitedCommand
{
    Held<QNDeviceCommandRef> command;
    int answersLeft = 1;
};

// A fresh unique identifier (of a process, a ticket).
std::string NewIdentifier();

class CenterObject final : public RefObject, public Networking::ISocketEvents
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNDeviceCenterRef");
        return type;
    }

    CenterObject() : RefObject(Type())
    {
        makeConstant();
        mIdentifiers.push_back(std::to_string(static_cast<long>(getpid())) + "-" + NewIdentifier());
        QNLogDebug("[QNDeviceCenter] - process identifier %s\n", mIdentifiers.back().c_str());
    }

    // ---- Identity ----

    std::string processIdentifier() const;
    const char* processIdentifierText() const;
    std::string sourceName() const;
    const char* sourceNameText();
    void registerSource(const std::string& name, int clientType);
    bool isServerSource(const std::string& name) const;
    bool isConnected() const { return mAcknowledged.load(); }
    bool isRateLimited() const { return mRateLimited.load(); }

    // ---- Sending (any thread) ----

    void post(Post&& post);
    void fillReceipt(ReceiptObject& receipt);

    // ---- Connection (main loop) ----

    void start();
    void connect();
    void dropSocket();
    void scheduleReconnect();
    void socketConnected(Networking::Socket* socket, bool connected) override;
    void rediscover();
    void armStaleTimer();
    void dropUnrefreshed();
    void pollAfterConnect();
    void pollDelivered();
    // `name`, `path` (either may be empty): the instrument a program waits to know of; the
    // wait then ends once the service said whether it has it, not when every status is in.
    void learnRecords(double seconds, const std::string& name = {}, const std::string& path = {});
    // The daemon's answer to the readiness poll: how many instruments answer it, and which.
    void notePollAnswer(unsigned notification, const void* bytes, std::size_t length);
    // Why the last try reached no hub (where it tried, and what failed); empty once connected.
    std::string hubProblem() const { return mHubProblem; }
    void noteConnectFailed(int error);
    // While the last try failed and the next waits for its time: tries again now, so that what
    // a wait beginning now learns is about the hub as it is.
    void retryHubNow();
    // Whether the first readiness wait heard every instrument the daemon said answers its poll.
    bool recordsWhole() const { return mRecordsWhole; }
    // The instruments the service said it has in its answer to the readiness poll; none when
    // it did not say.
    const std::optional<std::vector<ServedInstrument>>& served() const { return mServed; }
    void adoptIdentity(const Protocol& packet);
    void reidentifyLocked(Outgoing& outgoing, const std::string& previous);
    void socketDisconnected(Networking::Socket* socket) override;
    void socketDataAvailable(Networking::Socket* socket) override;
    void writeAck();
    bool writePacket(Protocol::Type type, Protocol::Notification notification, const void* data,
                     std::size_t length);
    void scheduleFlush();
    void flush();
    std::size_t pendingOutput() const { return mSocket ? mSocket->pendingOutput() : 0; }

    void runOnce();
    void flushAtExit();
    void waitUntilRelayed(double seconds);
    bool relayed() const;
    void noteSent(Outgoing&& outgoing);
    void refused(const std::string& reason);
    void failQueuedCommands(const std::string& reason);
    CommandObject* ownCommand(const Outgoing& outgoing) const;
    void answerOwnCommand(QNDeviceCommandRef command, const std::string& why);
    void awaitAnswer(const Outgoing& relayed);
    bool noteAnswered(const std::string& ticket, std::int32_t code);
    void rateLimitingStarted();
    void answerOwnCommandLater(Held<QNDeviceCommandRef> command, const std::string& why);
    std::deque<Held<QNDeviceCommandRef>> takeUnansweredCommands();
    void failUnansweredCommands(const std::deque<Held<QNDeviceCommandRef>>& unanswered);
    std::string lastRefusal() const;
    bool isOwnIdentifier(const std::string& identifier) const;
    void noteRelayed(const Protocol& packet);

    // ---- Receiving (main loop) ----

    void takePackets();
    void processReceived();

public:
    LogLimiter& badPostLog(std::uint32_t senderPid);
    void handlePost(unsigned notification, std::uint32_t headerPid, const void* bytes, std::size_t length);
    bool observed(ObserverKind kind, const std::string& deviceName) const;
    bool wanted(const PostSummary& summary, std::uint32_t headerPid) const;
    bool commandAnswerable(const PostSummary& summary, std::uint32_t headerPid);
    bool commandBodyWanted(const PostSummary& summary);
    bool responseNeedsBody(const PostSummary& summary, std::uint32_t headerPid) const;
    void deliverResponseHeader(const PostSummary& summary);
    void deliverUnreadableCommand(const PostSummary& summary, const std::string& problem);
    void deliverCommand(const Post& post);
    void deliverResponse(const Post& post, std::uint32_t headerPid);
    void deliverDevice(const Post& post, std::uint32_t headerPid);
    void deliverMessage(const Post& post, std::uint32_t headerPid);

    // ---- Observers and records (main loop) ----

    std::vector<std::shared_ptr<Observer>> matching(ObserverKind kind, const std::string& deviceName) const;
    void addObserver(ObserverKind kind, void* context, QNStringRef name, void* callback);
    void removeObserver(ObserverKind kind, void* context, QNStringRef name);
    QNDeviceRef deviceByName(const std::string& name) const;
    QNArrayRef copyDevices() const;

private:
    void pushLocked(Outgoing&& outgoing);
    mutable std::mutex mMutex; // the fields below up to mOutgoing
    // This process's identifier last: the hub on another host gives one of its own. Earlier ones
    // stay, so that a text handed out stays valid.
    std::deque<std::string> mIdentifiers;
    std::string mSourceName;
    bool mSourceRegistered = false;
    int mClientType = kQNCenterClientTypeOrdinary;
    std::set<std::string> mServerSources;
    std::deque<Outgoing> mOutgoing;
    bool mOverflowLogged = false;
    std::atomic<bool> mFlushScheduled{false};
    std::atomic<bool> mAcknowledged{false};
    bool mAwaitingIdentity = false; // main loop only

    // Main loop only.
    Networking::Socket* mSocket = nullptr;
    std::shared_ptr<RunLoopTimer> mReconnectTimer;
    Networking::SocketData mReceiveBuffer;
    std::deque<std::unique_ptr<Protocol>> mReceived; // relayed posts not yet delivered
    std::deque<Outgoing> mInFlight;                  // our posts the hub has not relayed back yet
    bool mUnverifiedLogged = false;
    int mRefusals = 0;       // refusals since the hub last relayed a post of ours as ours (up to 3)
    int mRefusalsInARow = 0; // the same, not reset by failing the queue: how long to wait to reconnect
    // The hub settings' problems last logged: a center does not reach whatever listens at the
    // default port when its own is no port; it says so once, and tries again as for a hub
    // that is not there (a reload of the settings may mend them).
    std::string mSettingProblemsLogged;
    std::minstd_rand mJitter{static_cast<std::minstd_rand::result_type>(getpid())};
    std::deque<AwaitedCommand> mAwaited;    // our commands the hub relayed, awaiting an answer
    std::deque<std::string> mFailedTickets; // of commands answered here when the hub went
    std::string mLastRefusal; // the hub's reason, until it relays a post of ours as ours (mMutex)
    bool mRefusalLogged = false;
    std::string mLastAck;
    std::atomic<bool> mRateLimited{false};
    int mDeliveryHold = 0;
    bool mDeliveryPending = false;
    std::vector<std::shared_ptr<Observer>> mObservers;
    std::map<std::string, Held<QNDeviceRef>> mDevices;
    std::map<std::uint32_t, LogLimiter> mBadPostLogs;
    std::set<std::string> mUnrefreshed; // records from before the last connect, not refreshed yet
    std::map<std::string, std::uint32_t> mRecordSenders; // the process that last posted each record
    std::shared_ptr<RunLoopTimer> mStaleTimer;
    std::string mPollTicket;         // the poll sent after the last connect, until the hub relays it
    int mPollWaits = 0;              // stale periods waited for that poll to be relayed
    bool mRecordsLearnt = false;     // since the last connect, the service answered a poll of ours
    bool mRecordsWhole = false;      // and the daemon said how many answer, and that many did
    std::string mReadinessTicket;    // the readiness wait's poll, while it waits
    std::uint32_t mHubProcessId = 0; // the daemon that answered it (0: none yet)
    std::optional<std::size_t> mReadinessCount;           // the instruments the daemon said answer it
    std::optional<std::vector<ServedInstrument>> mServed; // and which they are, since the last connect
    std::string mHubProblem;      // why the last try reached no hub; empty once connected
    std::string mHubAddressTried; // the address the last try went to
};

// The key of a device record: its path, or its name when it carries none (instruments may
// share a name, never a path).
std::string RecordKey(QNDeviceRef record);
// The process's center, made and connected on first use.
CenterObject& Center();
// `center` as a center; null for anything else.
CenterObject* AsCenter(QNDeviceCenterRef center);
// `center`, or the process's center when `center` is none.
CenterObject* CenterOrProcess(QNDeviceCenterRef center);
// A command made of what a post's header says: device, receipt and the command's name, nothing
// of its body.
Held<QNDeviceCommandRef> HeaderCommand(const PostSummary& summary);
// Whose a command is, by its receipt against the process the hub says posted it.
enum class CommandAuthor
{
    Sender,    // the receipt is the poster's own
    Forwarder, // another's receipt, posted by `forwarderPid` (the daemon hands a plug-in its commands)
    Nobody,    // no receipt: nobody to answer
    Other,     // another process's receipt: answering it would answer for that process
};
// The one judgement of whether a command may be answered on its receipt's behalf: the center's
// delivery (header, body and unreadable command alike) and the hub's own answers both ask it.
CommandAuthor AuthorOfCommand(const std::string& receiptProcessIdentifier, std::uint32_t senderPid,
                              std::uint32_t forwarderPid);
// Posts `command` from `center`: with a receipt of this process's (a new ticket) unless
// `keepReceipt` and the command carries one (a forward).
void PostCommand(CenterObject& center, QNDeviceCommandRef command, bool keepReceipt);

} // namespace QuenraDevice
