// The distributed device center: the process's hub client. Everything that touches the
// socket, the observers and the device records runs on the main run loop; the post
// functions encode on the calling thread and queue the bytes for the loop to send.

#include "PostCoder.h"

#include "QuenraDevice/LogLimiter.h"
#include "QuenraDevice/Networking/Socket.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"
#include "qnd/protocol/Acknowledgement.h"
#include "qnd/protocol/Protocol.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace QuenraDevice {

namespace {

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

enum class ObserverKind
{
    Command,
    Device,
    Response,
    Message,
    AnyResponse,       // every response, whoever it answers (the daemon's, to know what is answered)
    UnreadableCommand, // commands whose header can be read but not the rest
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
};

// The hub's address: QND_HUB_HOST, a numeric address or a host name (resolved here, the
// first address found); empty when the name resolves to nothing.
std::string HubAddress()
{
    std::string host = Settings::Get().hubHost();
    if (host.empty())
        host = "127.0.0.1";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        QNLogWarning("[QNDeviceCenter] - cannot resolve the hub's host %s (QND_HUB_HOST)\n", host.c_str());
        return std::string();
    }
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = nullptr;
    if (found->ai_family == AF_INET)
        address = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    else if (found->ai_family == AF_INET6)
        address = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    const bool ok = address && ::inet_ntop(found->ai_family, address, text, sizeof text);
    ::freeaddrinfo(found);
    return ok ? text : std::string();
}

// Whether process `pid` of this machine still exists (another user's included).
bool ProcessLives(std::uint32_t pid)
{
    return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

std::string NewIdentifier()
{
    char buffer[64];
    if (!CreateUniqueIdentifier(buffer, sizeof buffer))
        return std::to_string(static_cast<long long>(GetSeconds() * 1e6));
    return buffer;
}

HeldString TextOrNull(const std::string& text)
{
    return text.empty() ? HeldString() : MakeString(text);
}

// A command or response holding what a post's header says: device, receipt (and the command's
// name or the response's code), nothing of the body.
Held<QNDeviceCommandRef> HeaderCommand(const PostSummary& summary)
{
    auto command = Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(nullptr));
    CommandObject* object = ObjectCast<CommandObject>(command.get());
    object->name = TextOrNull(summary.commandName);
    object->deviceName = TextOrNull(summary.deviceName);
    object->devicePath = TextOrNull(summary.devicePath);
    object->receipt->processIdentifier = summary.receiptProcessIdentifier;
    object->receipt->ticket = summary.receiptTicket;
    return command;
}

Held<QNDeviceCommandResponseRef> HeaderResponse(const PostSummary& summary)
{
    Held<QNDeviceCommandRef> command = HeaderCommand(summary);
    auto response = Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command.get()));
    QNDeviceCommandResponseSetCode(response.get(), summary.code);
    return response;
}

} // namespace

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

    std::string processIdentifier() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mIdentifiers.back();
    }

    // Stays valid for the process's life, also after the hub gave this process another identifier.
    const char* processIdentifierText() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mIdentifiers.back().c_str();
    }

    std::string sourceName() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mSourceRegistered)
            return mSourceName;
        char name[256];
        QNLogCopyApplicationName(name, sizeof name);
        return name;
    }

    const char* sourceNameText()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (!mSourceRegistered) {
            char name[256];
            QNLogCopyApplicationName(name, sizeof name);
            mSourceName = name;
        }
        return mSourceName.c_str();
    }

    void registerSource(const std::string& name, int clientType)
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mSourceName = name;
            mSourceRegistered = true;
            mClientType = clientType;
            if (clientType == kQNCenterClientTypeServer)
                mServerSources.insert(name);
            Outgoing ack;
            ack.isAck = true;
            pushLocked(std::move(ack));
        }
        scheduleFlush();
    }

    bool isServerSource(const std::string& name) const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mServerSources.count(name) != 0;
    }

    bool isConnected() const { return mAcknowledged.load(); }
    bool isRateLimited() const { return mRateLimited.load(); }

    // ---- Sending (any thread) ----

    void post(Post&& post)
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            post.sender = mIdentifiers.back();
            post.senderIsServer = mClientType == kQNCenterClientTypeServer;
        }
        post.senderSource = sourceName();
        HeldData payload = EncodePost(post);
        if (!payload) {
            QNLogError(
                "[QNDeviceCenter] - cannot encode a %s post: it holds a value the coder cannot carry\n",
                Protocol::NotificationName(static_cast<std::uint32_t>(post.kind)));
            return;
        }
        if (QNDataGetLength(payload.get()) > Protocol::kMaxLength - Protocol::kMaxHeaderSize) {
            QNLogError("[QNDeviceCenter] - a %s post is too long for the hub\n",
                       Protocol::NotificationName(static_cast<std::uint32_t>(post.kind)));
            return;
        }
        {
            std::lock_guard<std::mutex> guard(mMutex);
            Outgoing outgoing;
            outgoing.notification = static_cast<Protocol::Notification>(post.kind);
            outgoing.payload = std::move(payload);
            outgoing.post = std::move(post);
            pushLocked(std::move(outgoing));
        }
        scheduleFlush();
    }

    void fillReceipt(ReceiptObject& receipt)
    {
        receipt.processIdentifier = processIdentifier();
        receipt.source = sourceName();
        receipt.ticket = NewIdentifier();
    }

    // ---- Connection (main loop) ----

    void start()
    {
        RunLoop& loop = RunLoop::Main();
        if (loop.isCurrent())
            connect();
        else
            loop.perform([this] { connect(); });
    }

    void connect()
    {
        if (mSocket)
            return;
        const int port = Settings::Get().hubPort();
        const std::string address = HubAddress();
        mSocket = new Networking::Socket(RunLoop::Main().context());
        mSocket->setDelegate(this);
        if (address.empty() || !mSocket->connect(address.c_str(), port)) {
            QNLogWarning("[QNDeviceCenter] - cannot start connecting to the hub at %s port %d\n",
                         address.c_str(), port);
            dropSocket();
            scheduleReconnect();
        }
    }

    void dropSocket()
    {
        if (!mSocket)
            return;
        mSocket->setDelegate(nullptr);
        mSocket->disconnect();
        mSocket->release();
        mSocket = nullptr;
        mAcknowledged = false;
        mAwaitingIdentity = false;
        mRateLimited = false;
        mLastAck.clear();
        mReceiveBuffer.clear();
        mReceived.clear();
        // Whether the lost hub relayed these, nobody can tell now; they are not sent twice.
        mInFlight.clear();
    }

    // After refusals in a row, each wait is twice the last (a quarter of it random, so that the
    // refused processes of one user do not come back together); otherwise the plain delay.
    void scheduleReconnect()
    {
        if (mReconnectTimer && mReconnectTimer->isValid())
            return;
        double delay = Settings::Get().getDouble("QND_CENTER_RECONNECT", 1.0);
        if (mRefusalsInARow > 0) {
            const double factor =
                std::min(kMaxRefusalBackoff, std::ldexp(1.0, std::min(mRefusalsInARow - 1, 16)));
            delay *= factor * (0.75 + 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(mJitter));
        }
        mReconnectTimer = RunLoop::Main().addTimer(delay, 0, [this] {
            mReconnectTimer.reset();
            connect();
        });
    }

    void socketConnected(Networking::Socket* socket, bool connected) override
    {
        if (socket != mSocket)
            return;
        if (!connected) {
            QNLogDebug("[QNDeviceCenter] - the hub is not there yet; trying again\n");
            dropSocket();
            scheduleReconnect();
            return;
        }
        QNLogInfo("[QNDeviceCenter] - connected to the hub\n");
        // A hub reached over the network answers the acknowledgement with who this process is
        // to it (a hub on another host cannot read our process): nothing is posted before.
        mAwaitingIdentity = !mSocket->peerIsLoopback();
        writeAck();
        if (mAwaitingIdentity)
            return;
        mAcknowledged = true;
        flush();
        rediscover();
    }

    // A process that keeps device records learns them again on every (re)connect without
    // anyone polling: every proxy and every plug-in answers a broadcast "poll" with its
    // status. Records that no status refreshes meanwhile belong to instruments that are gone
    // (a restarted daemon forgets nothing it did not have): they go, with a close event.
    void rediscover()
    {
        {
            std::lock_guard<std::mutex> guard(mMutex);
            if (mClientType == kQNCenterClientTypeServer)
                return;
        }
        const bool observes = std::any_of(mObservers.begin(), mObservers.end(), [](const auto& observer) {
            return observer->kind == ObserverKind::Device;
        });
        if (!observes && mDevices.empty())
            return;
        mUnrefreshed.clear();
        for (const auto& entry : mDevices)
            mUnrefreshed.insert(entry.first);
        if (mStaleTimer)
            mStaleTimer->invalidate();
        mStaleTimer.reset();
        armStaleTimer();
        pollAfterConnect();
    }

    void armStaleTimer()
    {
        if (!mUnrefreshed.empty())
            mStaleTimer = RunLoop::Main().addTimer(Settings::Get().getDouble("QND_CENTER_STALE_SECONDS", 5.0),
                                                   0, [this] { dropUnrefreshed(); });
    }

    void dropUnrefreshed()
    {
        if (mStaleTimer)
            mStaleTimer->invalidate();
        mStaleTimer.reset();
        std::set<std::string> stale;
        stale.swap(mUnrefreshed);
        const bool localHub = mSocket && mSocket->peerIsLoopback();
        for (const std::string& name : stale) {
            auto it = mDevices.find(name);
            if (it == mDevices.end())
                continue;
            // A plug-in busy with a long command answers "poll" only once it is done: while
            // the process that posted the record lives, the record stays (looked at again later).
            // Across a daemon restart every plug-in process has ended.
            if (localHub && ProcessLives(mRecordSenders[name])) {
                mUnrefreshed.insert(name);
                continue;
            }
            mRecordSenders.erase(name);
            QNLogInfo("[QNDeviceCenter] - %s did not answer after the hub came back; its record goes\n",
                      name.c_str());
            Held<QNDeviceRef> record = it->second;
            mDevices.erase(it);
            QNDeviceSetConnected(record.get(), false);
            QNDeviceSetAvailable(record.get(), false);
            for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Device, name))
                if (observer->alive)
                    reinterpret_cast<QNDeviceCenterDeviceCallback>(observer->callback)(
                        observer->context, record.get(), kQNDeviceEventClose);
        }
        armStaleTimer();
    }

    void pollAfterConnect();

    // The hub's answer to our acknowledgement: the identifier and process id it relays our
    // posts with. Posts still queued go out under that identifier.
    void adoptIdentity(const Protocol& packet)
    {
        qnd::protocol::Acknowledgement record;
        const bool parsed =
            qnd::protocol::ParseAcknowledgement(packet.GetData(), packet.GetDataLength(), record) ==
            qnd::protocol::AcknowledgementError::None;
        if (parsed && qnd::protocol::IsRefusal(record)) {
            refused(record.name);
            return;
        }
        if (!parsed ||
            QNProcessIdentifierGetProcessID(record.processIdentifier.c_str()) != record.processId) {
            QNLogError("[QNDeviceCenter] - the hub's answer to our acknowledgement is not one; ignored\n");
            return;
        }
        bool changed = false;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            const std::string previous = mIdentifiers.back();
            if (previous != record.processIdentifier) {
                changed = true;
                mIdentifiers.push_back(record.processIdentifier);
                for (Outgoing& outgoing : mOutgoing)
                    reidentifyLocked(outgoing, previous);
            }
        }
        if (changed)
            QNLogInfo("[QNDeviceCenter] - the hub knows this process as %s\n",
                      record.processIdentifier.c_str());
        if (mAwaitingIdentity) {
            mAwaitingIdentity = false;
            mAcknowledged = true;
            flush();
            rediscover();
        }
    }

    // A queued post written under `previous`: its sender, and a command's receipt of ours, now
    // name the current identifier.
    void reidentifyLocked(Outgoing& outgoing, const std::string& previous)
    {
        if (!outgoing.post || outgoing.post->sender != previous)
            return;
        outgoing.post->sender = mIdentifiers.back();
        if (CommandObject* command = ObjectCast<CommandObject>(outgoing.post->command.get()))
            if (command->receipt->processIdentifier == previous)
                command->receipt->processIdentifier = mIdentifiers.back();
        if (HeldData payload = EncodePost(*outgoing.post))
            outgoing.payload = std::move(payload);
    }

    void socketDisconnected(Networking::Socket* socket) override
    {
        if (socket != mSocket)
            return;
        QNLogWarning("[QNDeviceCenter] - lost the hub; reconnecting\n");
        failUnansweredCommands();
        dropSocket();
        scheduleReconnect();
    }

    void socketDataAvailable(Networking::Socket* socket) override
    {
        if (socket != mSocket)
            return;
        socket->readAll(mReceiveBuffer);
        takePackets();
        if (mDeliveryHold > 0) {
            mDeliveryPending = true;
            return;
        }
        processReceived();
    }

    void writeAck()
    {
        std::int32_t type;
        std::string name;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            type = mClientType;
        }
        name = sourceName();
        const std::string key = std::to_string(type) + "|" + name;
        if (key == mLastAck)
            return;
        const std::string record = qnd::protocol::EncodeAcknowledgement(
            {type, static_cast<std::int32_t>(getpid()), processIdentifier(), name});
        writePacket(Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone, record.data(),
                    record.size());
        mLastAck = key;
    }

    bool writePacket(Protocol::Type type, Protocol::Notification notification, const void* data,
                     std::size_t length)
    {
        PacketBuffer buffer;
        Protocol::WriteToSocket(&buffer, data, static_cast<unsigned>(length), 3, type, notification,
                                static_cast<unsigned>(getpid()));
        return mSocket->write(buffer.bytes.data(), buffer.bytes.size());
    }

    void scheduleFlush()
    {
        RunLoop& loop = RunLoop::Main();
        if (loop.isCurrent()) {
            flush();
            return;
        }
        if (!mFlushScheduled.exchange(true))
            loop.perform([this] {
                mFlushScheduled = false;
                flush();
            });
    }

    void flush()
    {
        if (!mSocket || !mAcknowledged || mRateLimited)
            return;
        // A hub that went away while this process's loop was not running (a daemon restart):
        // its end of stream waits to be read, and what is written now would be lost with the
        // connection. The posts wait for the next one.
        if (mSocket->peerClosed())
            return;
        std::deque<Outgoing> queue;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            queue.swap(mOutgoing);
        }
        while (!queue.empty()) {
            Outgoing& outgoing = queue.front();
            bool written = true;
            if (outgoing.isAck) {
                writeAck();
            } else {
                written = writePacket(Protocol::kProtocolTypePost, outgoing.notification,
                                      QNDataGetBytes(outgoing.payload.get()),
                                      QNDataGetLength(outgoing.payload.get()));
                if (written)
                    noteSent(std::move(outgoing));
            }
            if (!written) {
                // The connection broke under us: what was not sent waits for the next one.
                std::lock_guard<std::mutex> guard(mMutex);
                while (!queue.empty()) {
                    mOutgoing.push_front(std::move(queue.back()));
                    queue.pop_back();
                }
                return;
            }
            queue.pop_front();
        }
    }

    std::size_t pendingOutput() const { return mSocket ? mSocket->pendingOutput() : 0; }

    void runOnce()
    {
        RunLoop& loop = RunLoop::Main();
        if (!loop.isCurrent()) {
            scheduleFlush();
            return;
        }
        ++mDeliveryHold;
        flush();
        loop.runFor(0);
        waitUntilRelayed(kDeliveryWaitSeconds);
        --mDeliveryHold;
        if (mDeliveryHold == 0 && mDeliveryPending) {
            mDeliveryPending = false;
            loop.perform([this] { processReceived(); });
        }
    }

    // The process is ending: what it posted last must still reach everyone, and the hub can
    // only vouch for its sender while the sender lives. Nothing is delivered to observers
    // meanwhile: their owners may be gone already.
    void flushAtExit()
    {
        RunLoop& loop = RunLoop::Main();
        if (!loop.isCurrent() || !mSocket)
            return;
        ++mDeliveryHold;
        flush();
        waitUntilRelayed(kDeliveryWaitSeconds);
        --mDeliveryHold;
    }

    // A post counts as delivered once the hub has relayed it back to this process: it relays
    // every post to every client, the sender included, after it has checked the sender's
    // acknowledgement. Runs the loop until then, or until nothing more can go out now.
    void waitUntilRelayed(double seconds)
    {
        RunLoop& loop = RunLoop::Main();
        const double deadline = GetSeconds() + seconds;
        while (!relayed() && GetSeconds() < deadline)
            loop.runFor(0.01, true);
    }

    bool relayed() const
    {
        if (!mSocket || mRateLimited)
            return true;
        if (!mAcknowledged || !mInFlight.empty() || pendingOutput() > 0)
            return false;
        std::lock_guard<std::mutex> guard(mMutex);
        return mOutgoing.empty();
    }

    void noteSent(Outgoing&& outgoing)
    {
        if (mInFlight.size() >= kMaxQueuedPackets)
            mInFlight.pop_front(); // posts the hub dropped (rate limiting, refused kinds) never return
        mInFlight.push_back(std::move(outgoing));
    }

    // The hub refused this process's acknowledgement, or the connection itself: nothing sent on
    // it counts as ours (every receiver drops what the hub cannot vouch for), so it is sent
    // again on a new connection. After a few refusals in a row, commands fail at once with an
    // error response instead of waiting out their time-outs.
    void refused(const std::string& reason)
    {
        ++mRefusals;
        ++mRefusalsInARow;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            mLastRefusal = reason;
        }
        if (!mRefusalLogged) {
            mRefusalLogged = true;
            QNLogError(
                "[QNDeviceCenter] - the hub refused this process (%s); what it posts is sent again on a "
                "new connection\n",
                reason.c_str());
        }
        {
            std::lock_guard<std::mutex> guard(mMutex);
            while (!mInFlight.empty()) {
                mOutgoing.push_front(std::move(mInFlight.back()));
                mInFlight.pop_back();
            }
        }
        dropSocket();
        if (mRefusals >= kMaxRefusals) {
            mRefusals = 0;
            failQueuedCommands(reason);
        }
        scheduleReconnect();
    }

    // Answers each queued command of this process here, with an error, and drops the other
    // queued posts: the hub would not relay them as this process's.
    void failQueuedCommands(const std::string& reason)
    {
        std::deque<Outgoing> queue;
        {
            std::lock_guard<std::mutex> guard(mMutex);
            queue.swap(mOutgoing);
        }
        std::size_t failed = 0;
        for (Outgoing& outgoing : queue) {
            if (!ownCommand(outgoing))
                continue;
            answerOwnCommand(outgoing.post->command.get(),
                             "the hub refused this process (" + reason + "); the command was not sent");
            ++failed;
        }
        QNLogError("[QNDeviceCenter] - refused %d times in a row: %zu commands answered with an error, %zu "
                   "posts dropped\n",
                   kMaxRefusals, failed, queue.size() - failed);
    }

    // A command of this process's own (not a forward of another's).
    CommandObject* ownCommand(const Outgoing& outgoing) const
    {
        CommandObject* command =
            outgoing.post ? ObjectCast<CommandObject>(outgoing.post->command.get()) : nullptr;
        if (!command || !command->receipt->processIdentifier || !command->receipt->ticket ||
            !isOwnIdentifier(*command->receipt->processIdentifier))
            return nullptr;
        return command;
    }

    // Answers a command of ours here with an error: nobody else can any more.
    void answerOwnCommand(QNDeviceCommandRef command, const std::string& why)
    {
        Post answer;
        answer.kind = kPostResponse;
        answer.response = Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command));
        QNDeviceCommandResponseSetCode(answer.response.get(), kRefusedCommandCode);
        HeldString message = MakeString(why);
        QNDeviceCommandResponseSetMessage(answer.response.get(), message.get());
        // Not while deliveries are held (the process may be ending: observers' owners gone).
        if (mDeliveryHold == 0)
            deliverResponse(answer, static_cast<std::uint32_t>(getpid()));
    }

    // A command of ours the hub relayed: its answer is awaited until it comes or the hub goes.
    // A poll is answered with statuses, never with a response.
    void awaitAnswer(const Outgoing& relayed)
    {
        CommandObject* command = ownCommand(relayed);
        if (!command || TextOf(command->name.get()) == "poll")
            return;
        if (mAwaited.size() >= kMaxAwaitedCommands)
            mAwaited.pop_front(); // the oldest, most likely never answered at all
        mAwaited.push_back(relayed.post->command);
    }

    // An answer to a command of ours came: it is no longer awaited. False when it comes after
    // this process answered the command itself (the hub had gone): it is not answered twice.
    bool noteAnswered(const std::string& ticket)
    {
        if (std::find(mFailedTickets.begin(), mFailedTickets.end(), ticket) != mFailedTickets.end())
            return false;
        const auto awaited =
            std::find_if(mAwaited.begin(), mAwaited.end(), [&](const Held<QNDeviceCommandRef>& command) {
                return *ObjectCast<CommandObject>(command.get())->receipt->ticket == ticket;
            });
        if (awaited != mAwaited.end())
            mAwaited.erase(awaited);
        return true;
    }

    // The connection to the hub is lost: commands of ours it relayed (or may have relayed) can no
    // longer be answered through it, so they are answered here with an error at once.
    void failUnansweredCommands()
    {
        std::deque<Held<QNDeviceCommandRef>> unanswered;
        unanswered.swap(mAwaited);
        for (const Outgoing& outgoing : mInFlight)
            if (CommandObject* command = ownCommand(outgoing))
                if (TextOf(command->name.get()) != "poll")
                    unanswered.push_back(outgoing.post->command);
        for (const Held<QNDeviceCommandRef>& command : unanswered) {
            if (mFailedTickets.size() >= kMaxFailedTickets)
                mFailedTickets.pop_front();
            mFailedTickets.push_back(*ObjectCast<CommandObject>(command.get())->receipt->ticket);
            answerOwnCommand(command.get(),
                             "the connection to the hub was lost before the command was answered");
        }
        if (!unanswered.empty())
            QNLogWarning(
                "[QNDeviceCenter] - %zu commands lost their answer with the hub; answered with an error\n",
                unanswered.size());
    }

    std::string lastRefusal() const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mLastRefusal;
    }

    bool isOwnIdentifier(const std::string& identifier) const
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return std::find(mIdentifiers.begin(), mIdentifiers.end(), identifier) != mIdentifiers.end();
    }

    // One of our own posts came back: it and every post sent before it have been relayed (or
    // were dropped by the hub, which relays in order).
    void noteRelayed(const Protocol& packet)
    {
        const std::size_t length = packet.GetDataLength();
        for (auto it = mInFlight.begin(); it != mInFlight.end(); ++it) {
            const QNDataRef sent = it->payload.get();
            if (static_cast<std::size_t>(QNDataGetLength(sent)) != length ||
                std::memcmp(QNDataGetBytes(sent), packet.GetData(), length) != 0)
                continue;
            for (auto relayed = mInFlight.begin(); relayed != it + 1; ++relayed)
                awaitAnswer(*relayed);
            mInFlight.erase(mInFlight.begin(), it + 1);
            if (packet.GetProcessID() != 0) {
                mRefusals = 0; // the hub vouches for this process
                mRefusalsInARow = 0;
                std::lock_guard<std::mutex> guard(mMutex);
                mLastRefusal.clear();
            }
            if (packet.GetProcessID() == 0 && !mUnverifiedLogged) {
                mUnverifiedLogged = true;
                QNLogError("[QNDeviceCenter] - the hub could not verify this process; its posts are dropped "
                           "by every receiver\n");
            }
            return;
        }
    }

    // ---- Receiving (main loop) ----

    // Cuts what arrived into packets at once, so that the hub's notices and the relayed copies
    // of our own posts count even while deliveries are held.
    void takePackets()
    {
        for (;;) {
            const std::size_t buffered = mReceiveBuffer.length();
            std::unique_ptr<Protocol> packet = Protocol::Create(&mReceiveBuffer);
            if (!packet) {
                if (buffered != 0 && mReceiveBuffer.length() == 0)
                    QNLogError("[QNDeviceCenter] - invalid packet from the hub, %zu bytes dropped\n",
                               buffered);
                return;
            }
            switch (packet->GetType()) {
            case Protocol::kProtocolTypeRateLimitingStarted:
                QNLogWarning(
                    "[QNDeviceCenter] - the hub rate-limits this process; posts wait until it ends\n");
                mRateLimited = true;
                break;
            case Protocol::kProtocolTypeRateLimitingEnded:
                QNLogInfo("[QNDeviceCenter] - the hub's rate limiting ended\n");
                mRateLimited = false;
                flush();
                break;
            case Protocol::kProtocolTypeAck:
                adoptIdentity(*packet);
                break;
            case Protocol::kProtocolTypePost:
                if (!mInFlight.empty())
                    noteRelayed(*packet);
                mReceived.push_back(std::move(packet));
                break;
            default:
                break;
            }
            if (!mSocket)
                return;
        }
    }

    void processReceived()
    {
        while (!mReceived.empty()) {
            std::unique_ptr<Protocol> packet = std::move(mReceived.front());
            mReceived.pop_front();
            handlePost(packet->GetNotification(), packet->GetProcessID(), packet->GetData(),
                       packet->GetDataLength());
            if (!mSocket)
                return; // an observer's work lost the connection
        }
    }

public:
    // Warnings about one sender's bad posts: a few per interval, the rest counted. Every
    // process receives every post, so one bad sender would otherwise fill every log.
    LogLimiter& badPostLog(std::uint32_t senderPid)
    {
        if (mBadPostLogs.size() > 256 && mBadPostLogs.count(senderPid) == 0)
            mBadPostLogs.clear();
        auto it = mBadPostLogs.find(senderPid);
        if (it == mBadPostLogs.end())
            it = mBadPostLogs
                     .emplace(senderPid,
                              LogLimiter("[QNDeviceCenter] posts of process " + std::to_string(senderPid)))
                     .first;
        return it->second;
    }

    // A post is looked at before it is decoded: its header (kind, sender, device, receipt) says
    // whether anyone in this process takes it. Own echoes have confirmed delivery by now
    // (takePackets); like every other post they are decoded only for an observer here.
    void handlePost(unsigned notification, std::uint32_t headerPid, const void* bytes, std::size_t length)
    {
        if (headerPid == 0) {
            if (badPostLog(headerPid).allow())
                QNLogWarning("[QNDeviceCenter] - dropped a %s post from a sender the hub could not verify\n",
                             Protocol::NotificationName(notification));
            return;
        }
        std::string problem;
        std::optional<PostSummary> summary = PeekPost(notification, bytes, length, &problem);
        if (!summary) {
            if (badPostLog(headerPid).allow())
                QNLogWarning("[QNDeviceCenter] - dropped a bad %s post from process %u: %s\n",
                             Protocol::NotificationName(notification), headerPid, problem.c_str());
            return;
        }
        if (static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(summary->sender.c_str())) !=
            headerPid) {
            if (badPostLog(headerPid).allow())
                QNLogWarning(
                    "[QNDeviceCenter] - dropped a %s post from process %u that claims to come from %s\n",
                    Protocol::NotificationName(notification), headerPid, summary->sender.c_str());
            return;
        }
        if (summary->kind == kPostResponse && !summary->receiptProcessIdentifier.empty() &&
            isOwnIdentifier(summary->receiptProcessIdentifier) && !noteAnswered(summary->receiptTicket)) {
            QNLogInfo("[QNDeviceCenter] - an answer to %s came after this process answered it (the hub had "
                      "gone); dropped\n",
                      summary->receiptTicket.c_str());
            return;
        }
        const bool responseBodyWanted =
            summary->kind == kPostResponse && responseNeedsBody(*summary, headerPid);
        if (summary->kind == kPostResponse && !responseBodyWanted) {
            deliverResponseHeader(*summary);
            return;
        }
        if (!wanted(*summary, headerPid))
            return;
        std::optional<Post> post = DecodePost(notification, bytes, length, &problem);
        if (!post) {
            if (badPostLog(headerPid).allow())
                QNLogWarning("[QNDeviceCenter] - dropped a bad %s post from process %u: %s\n",
                             Protocol::NotificationName(notification), headerPid, problem.c_str());
            if (summary->kind == kPostCommand)
                deliverUnreadableCommand(*summary, headerPid, problem);
            return;
        }
        switch (post->kind) {
        case kPostCommand:
            deliverCommand(*post, headerPid);
            break;
        case kPostResponse:
            deliverResponse(*post, headerPid);
            break;
        case kPostStatus:
        case kPostDeviceClose:
            deliverDevice(*post, headerPid);
            break;
        case kPostMessage:
            deliverMessage(*post);
            break;
        default:
            break;
        }
    }

    bool observed(ObserverKind kind, const std::string& deviceName) const
    {
        return std::any_of(
            mObservers.begin(), mObservers.end(), [&](const std::shared_ptr<Observer>& observer) {
                return observer->kind == kind && (observer->allDevices || observer->deviceName == deviceName);
            });
    }

    // Whether a command, status, close or message is for anyone in this process. Records are
    // kept whoever observes them (QNDeviceCenterGetDeviceByName).
    bool wanted(const PostSummary& summary, std::uint32_t headerPid) const
    {
        switch (summary.kind) {
        case kPostCommand:
            // This process's own forward of another's command: it reached us once already.
            if (headerPid == static_cast<std::uint32_t>(getpid()) &&
                static_cast<std::uint32_t>(
                    QNProcessIdentifierGetProcessID(summary.receiptProcessIdentifier.c_str())) != headerPid)
                return false;
            return observed(ObserverKind::Command, summary.deviceName) ||
                   observed(ObserverKind::UnreadableCommand, summary.deviceName);
        case kPostMessage:
            return observed(ObserverKind::Device, summary.deviceName) ||
                   observed(ObserverKind::Message, summary.deviceName);
        default:
            return true;
        }
    }

    // A response's body is decoded only in its addressee (or, for the answer to a command the
    // device's own process sent it, in everyone watching that device), and only if an observer
    // there takes it.
    bool responseNeedsBody(const PostSummary& summary, std::uint32_t headerPid) const
    {
        const bool toUs =
            !summary.receiptProcessIdentifier.empty() && isOwnIdentifier(summary.receiptProcessIdentifier);
        const bool selfAddressed = static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(
                                       summary.receiptProcessIdentifier.c_str())) == headerPid;
        return (toUs || selfAddressed) && observed(ObserverKind::Response, summary.deviceName);
    }

    // A response of what its header says (receipt, device, code), for observers of every
    // response; its body is not decoded.
    void deliverResponseHeader(const PostSummary& summary)
    {
        if (!observed(ObserverKind::AnyResponse, summary.deviceName))
            return;
        Held<QNDeviceCommandResponseRef> response = HeaderResponse(summary);
        for (const std::shared_ptr<Observer>& observer :
             matching(ObserverKind::AnyResponse, summary.deviceName))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterResponseCallback>(observer->callback)(observer->context,
                                                                                     response.get());
    }

    // A command whose body cannot be read, from the process its receipt names: the observer
    // that would have executed it answers it (QNDeviceCenterAnswerUnreadableCommand).
    void deliverUnreadableCommand(const PostSummary& summary, std::uint32_t headerPid,
                                  const std::string& problem)
    {
        if (summary.receiptTicket.empty() || static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(
                                                 summary.receiptProcessIdentifier.c_str())) != headerPid)
            return;
        Held<QNDeviceCommandRef> command = HeaderCommand(summary);
        HeldString why = MakeString(problem);
        for (const std::shared_ptr<Observer>& observer :
             matching(ObserverKind::UnreadableCommand, summary.deviceName))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterUnreadableCommandCallback>(observer->callback)(
                    observer->context, command.get(), why.get());
    }

    void deliverCommand(const Post& post, std::uint32_t headerPid)
    {
        QNDeviceCommandRef command = post.command.get();
        const char* identifier = QNReceiptGetProcessIdentifier(QNDeviceCommandGetReceipt(command));
        const auto receiptPid = static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(identifier));
        if (receiptPid == 0) {
            if (badPostLog(headerPid).allow())
                QNLogWarning("[QNDeviceCenter] - dropped a command from process %u without a receipt\n",
                             headerPid);
            return;
        }
        // Another process's receipt: a forwarded command, which only the daemon that started
        // this process may send.
        if (receiptPid != headerPid && headerPid != static_cast<std::uint32_t>(getppid())) {
            // The daemon forwards a command to the plug-in it started for it; every other
            // process (the daemon itself included) has that copy relayed too and leaves it
            // quietly: the command reached it once already.
            if (headerPid == static_cast<std::uint32_t>(getpid()) || post.senderSource == kQNDaemonSourceName)
                return;
            if (badPostLog(headerPid).allow())
                QNLogWarning("[QNDeviceCenter] - dropped a command from process %u with the receipt of %s\n",
                             headerPid, identifier);
            return;
        }
        const std::string deviceName = TextOf(QNDeviceCommandGetDeviceName(command));
        for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Command, deviceName))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterCommandCallback>(observer->callback)(observer->context,
                                                                                    command);
    }

    void deliverResponse(const Post& post, std::uint32_t headerPid)
    {
        QNDeviceCommandResponseRef response = post.response.get();
        const char* identifier = QNReceiptGetProcessIdentifier(QNDeviceCommandResponseGetReceipt(response));
        const bool toUs = identifier && processIdentifier() == identifier;
        // The answer to a command the device's own process sent it concerns everyone watching.
        const bool selfAddressed =
            static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(identifier)) == headerPid;
        const std::string deviceName = TextOf(QNDeviceCommandResponseGetDeviceName(response));
        for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::AnyResponse, deviceName))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterResponseCallback>(observer->callback)(observer->context,
                                                                                     response);
        if (!toUs && !selfAddressed)
            return;
        for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Response, deviceName))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterResponseCallback>(observer->callback)(observer->context,
                                                                                     response);
    }

    void deliverDevice(const Post& post, std::uint32_t headerPid)
    {
        QNDeviceRef record = post.device.get();
        const std::string name = TextOf(QNDeviceGetName(record));
        if (name.empty()) {
            QNLogWarning("[QNDeviceCenter] - dropped a device post without a device name\n");
            return;
        }
        if (post.senderIsServer && !post.senderSource.empty()) {
            std::lock_guard<std::mutex> guard(mMutex);
            mServerSources.insert(post.senderSource);
        }
        Held<QNDeviceRef> delivered;
        int event;
        mUnrefreshed.erase(name);
        if (post.kind == kPostStatus)
            mRecordSenders[name] = headerPid;
        else
            mRecordSenders.erase(name);
        if (post.kind == kPostStatus) {
            event = kQNDeviceEventStatus;
            auto it = mDevices.find(name);
            if (it == mDevices.end()) {
                mDevices.emplace(name, post.device);
                delivered = post.device;
            } else {
                // The same record object stays the device's while it lives: callers hold it lent.
                DeviceObject* kept = ObjectCast<DeviceObject>(it->second.get());
                kept->fields = ObjectCast<DeviceObject>(record)->fields;
                QNDictionaryRemoveAllObjects(kept->renderedAttributes.get());
                delivered = it->second;
            }
        } else {
            event = kQNDeviceEventClose;
            mDevices.erase(name);
            delivered = post.device;
        }
        for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Device, name))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterDeviceCallback>(observer->callback)(observer->context,
                                                                                   delivered.get(), event);
    }

    void deliverMessage(const Post& post)
    {
        const std::string name = TextOf(post.name.get());
        Held<QNDeviceRef> record;
        auto it = mDevices.find(name);
        if (it != mDevices.end()) {
            record = it->second;
        } else {
            record = Held<QNDeviceRef>::Adopt(QNDeviceCreate());
            QNDeviceSetName(record.get(), post.name.get());
        }
        for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Device, name))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterDeviceCallback>(observer->callback)(
                    observer->context, record.get(), kQNDeviceEventMessage);
        for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Message, name))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterMessageCallback>(observer->callback)(
                    observer->context, post.name.get(), post.text.get());
    }

    // ---- Observers and records (main loop) ----

    std::vector<std::shared_ptr<Observer>> matching(ObserverKind kind, const std::string& deviceName) const
    {
        std::vector<std::shared_ptr<Observer>> out;
        for (const std::shared_ptr<Observer>& observer : mObservers)
            if (observer->kind == kind && (observer->allDevices || observer->deviceName == deviceName))
                out.push_back(observer);
        return out;
    }

    void addObserver(ObserverKind kind, void* context, QNStringRef name, void* callback)
    {
        if (!callback)
            return;
        removeObserver(kind, context, name);
        auto observer = std::make_shared<Observer>();
        observer->kind = kind;
        observer->context = context;
        observer->allDevices = name == nullptr;
        observer->deviceName = TextOf(name);
        observer->callback = callback;
        mObservers.push_back(observer);
    }

    void removeObserver(ObserverKind kind, void* context, QNStringRef name)
    {
        const bool all = name == nullptr;
        const std::string text = TextOf(name);
        auto it = std::remove_if(
            mObservers.begin(), mObservers.end(), [&](const std::shared_ptr<Observer>& observer) {
                const bool match = observer->kind == kind && observer->context == context &&
                                   observer->allDevices == all && (all || observer->deviceName == text);
                if (match)
                    observer->alive = false;
                return match;
            });
        mObservers.erase(it, mObservers.end());
    }

    QNDeviceRef deviceByName(const std::string& name) const
    {
        auto it = mDevices.find(name);
        return it == mDevices.end() ? nullptr : it->second.get();
    }

    QNArrayRef copyDevices() const
    {
        QNArrayRef out = QNArrayCreate();
        for (const auto& entry : mDevices) {
            HeldObject copy = HeldObject::Adopt(QNCopy(entry.second.get()));
            QNArrayAppendValue(out, copy.get());
        }
        return out;
    }

private:
    void pushLocked(Outgoing&& outgoing)
    {
        if (mOutgoing.size() >= kMaxQueuedPackets) {
            mOutgoing.pop_front();
            if (!mOverflowLogged)
                QNLogError("[QNDeviceCenter] - too many posts wait for the hub; the oldest are dropped\n");
            mOverflowLogged = true;
        }
        mOutgoing.push_back(std::move(outgoing));
    }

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
    std::minstd_rand mJitter{static_cast<std::minstd_rand::result_type>(getpid())};
    std::deque<Held<QNDeviceCommandRef>> mAwaited; // our commands the hub relayed, awaiting an answer
    std::deque<std::string> mFailedTickets;        // of commands answered here when the hub went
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
};

namespace {

CenterObject& Center()
{
    static CenterObject* center = [] {
        auto* object = new CenterObject;
        object->start();
        // Registered after the main loop exists, so it runs before the loop is torn down.
        std::atexit([] { Center().flushAtExit(); });
        return object;
    }();
    return *center;
}

CenterObject* AsCenter(QNDeviceCenterRef center)
{
    return ObjectCast<CenterObject>(center);
}

CenterObject* CenterOrProcess(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object ? object : &Center();
}

void PostDevice(QNDeviceRef device, int kind)
{
    if (!ObjectCast<DeviceObject>(device))
        return;
    Post post;
    post.kind = kind;
    post.device = Held<QNDeviceRef>::Retain(device);
    Center().post(std::move(post));
}

void PostCommand(CenterObject& center, QNDeviceCommandRef command, bool keepReceipt)
{
    CommandObject* object = ObjectCast<CommandObject>(command);
    if (!object)
        return;
    if (!keepReceipt || !object->receipt->processIdentifier)
        center.fillReceipt(*object->receipt);
    Post post;
    post.kind = kPostCommand;
    post.command = Held<QNDeviceCommandRef>::Retain(command);
    center.post(std::move(post));
}

} // namespace

void CenterObject::pollAfterConnect()
{
    Held<QNDeviceCommandRef> poll =
        Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(QNConstStringCreateWithCString("poll")));
    PostCommand(*this, poll.get(), false);
}

} // namespace QuenraDevice

using namespace QuenraDevice;

QNDeviceCenterRef QNDeviceCenterGetDistributedCenter(void)
{
    return ToRef<QNDeviceCenterRef>(&Center());
}

void QNDeviceCenterRegisterCommandObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                           QNDeviceCenterCommandCallback callback, int)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Command, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterCommandObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Command, context, deviceName);
}
void QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                          QNDeviceCenterDeviceCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Device, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Device, context, deviceName);
}
void QNDeviceCenterRegisterResponseObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                            QNDeviceCenterResponseCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Response, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Response, context, deviceName);
}
void __QNDeviceCenterRegisterResponseObserverForAllReceivers(QNDeviceCenterRef center, void* context,
                                                             QNDeviceCenterResponseCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::AnyResponse, context, nullptr, reinterpret_cast<void*>(callback));
}
void __QNDeviceCenterUnregisterResponseObserverForAllReceivers(QNDeviceCenterRef center, void* context)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::AnyResponse, context, nullptr);
}
void QNDeviceCenterRegisterMessageObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                           QNDeviceCenterMessageCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Message, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterMessageObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Message, context, deviceName);
}

void QNDeviceCenterRegisterUnreadableCommandObserver(QNDeviceCenterRef center, void* context,
                                                     QNStringRef deviceName,
                                                     QNDeviceCenterUnreadableCommandCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::UnreadableCommand, context, deviceName,
                            reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterRef center, void* context,
                                                       QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::UnreadableCommand, context, deviceName);
}

void QNDeviceCenterAnswerUnreadableCommand(QNDeviceCommandRef command, QNStringRef problem)
{
    if (!ObjectCast<CommandObject>(command))
        return;
    Held<QNDeviceCommandResponseRef> response =
        Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command));
    QNDeviceCommandResponseSetCode(response.get(), kUnreadableCommandCode);
    HeldString message = MakeString("the command could not be read: " + TextOf(problem));
    QNDeviceCommandResponseSetMessage(response.get(), message.get());
    QNDeviceCommandResponsePost(response.get());
}

QNDeviceRef QNDeviceCenterGetDeviceByName(QNDeviceCenterRef center, QNStringRef name)
{
    CenterObject* object = AsCenter(center);
    return object && name ? object->deviceByName(TextOf(name)) : nullptr;
}

QNArrayRef QNDeviceCenterCopyDevices(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object ? object->copyDevices() : QNArrayCreate();
}

void QNDeviceCenterRegisterSourceName(QNDeviceCenterRef center, QNStringRef name)
{
    CenterObject* object = AsCenter(center);
    if (object && QNDynamicCast(name, QNStringRef))
        object->registerSource(TextOf(name), kQNCenterClientTypeOrdinary);
}

void QNDeviceCenterRegisterSourceNameAsServer(QNDeviceCenterRef center, QNStringRef name)
{
    CenterObject* object = AsCenter(center);
    if (object && QNDynamicCast(name, QNStringRef))
        object->registerSource(TextOf(name), kQNCenterClientTypeServer);
}

const char* QNDeviceCenterGetProcessIdentifier(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object ? object->processIdentifierText() : nullptr;
}

const char* QNDeviceCenterGetSourceName(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object ? object->sourceNameText() : nullptr;
}

bool QNDeviceCenterIsConnected(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object && object->isConnected();
}

bool QNDeviceCenterIsRateLimited(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object && object->isRateLimited();
}

void QNDeviceCenterPostSimpleMessage(QNDeviceCenterRef center, QNStringRef name, QNStringRef text)
{
    Post post;
    post.kind = kPostMessage;
    post.name = HeldString::Retain(QNDynamicCast(name, QNStringRef));
    post.text = HeldString::Retain(QNDynamicCast(text, QNStringRef));
    CenterOrProcess(center)->post(std::move(post));
}

void __QNDeviceCenterSendCommand(QNDeviceCenterRef center, QNDeviceCommandRef command)
{
    PostCommand(*CenterOrProcess(center), command, false);
}

void QNDeviceCenterForwardCommand(QNDeviceCenterRef center, QNDeviceCommandRef command)
{
    PostCommand(*CenterOrProcess(center), command, true);
}

void QNDeviceCenterRunLoop(QNDeviceCenterRef)
{
    RunLoop::Main().run();
}

void QNDeviceCenterRunLoopOnce(QNDeviceCenterRef center)
{
    CenterOrProcess(center)->runOnce();
}

void QNDeviceCenterStopRunLoop(QNDeviceCenterRef)
{
    RunLoop::Main().stop();
}

QuenraDevice::RunLoop* QNDeviceCenterGetRunLoop(QNDeviceCenterRef)
{
    return &RunLoop::Main();
}

bool __QNDeviceGetIsRunningQNDD(const char* sourceName)
{
    if (!sourceName)
        return false;
    if (std::strcmp(sourceName, kQNDaemonSourceName) == 0)
        return true;
    return Center().isServerSource(sourceName);
}

void QNDeviceCommandResponsePost(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = ObjectCast<ResponseObject>(response);
    if (!object)
        return;
    // A response to a command this process made up itself and never sent (a device's
    // "BeginCalibrate") is its own notice: addressed to this process, every client sees it.
    if (!object->receipt->processIdentifier)
        Center().fillReceipt(*object->receipt);
    Post post;
    post.kind = kPostResponse;
    post.response = Held<QNDeviceCommandResponseRef>::Retain(response);
    Center().post(std::move(post));
}

void QNDevicePostStatus(QNDeviceRef device)
{
    PostDevice(device, kPostStatus);
}

void QNDevicePostClose(QNDeviceRef device)
{
    PostDevice(device, kPostDeviceClose);
}

QNDeviceCommandRef QNDeviceSendCommand(QNDeviceRef device, QNDeviceCommandRef command)
{
    if (!ObjectCast<CommandObject>(command))
        return nullptr;
    if (ObjectCast<DeviceObject>(device)) {
        if (!QNDeviceCommandGetDeviceName(command))
            QNDeviceCommandSetDeviceName(command, QNDeviceGetName(device));
        if (!QNDeviceCommandGetDevicePath(command))
            QNDeviceCommandSetDevicePath(command, QNDeviceGetPath(device));
    }
    PostCommand(Center(), command, false);
    return command;
}

static QNDeviceCommandRef SendNamed(QNDeviceRef device, const char* name, const char* argumentKey,
                                    QNStringRef argument)
{
    QNDeviceCommandRef command = QNDeviceCommandWithName(QNConstStringCreateWithCString(name));
    if (argumentKey)
        QNDeviceCommandSetArgument(command, QNConstStringCreateWithCString(argumentKey), argument);
    return QNDeviceSendCommand(device, command);
}

QNDeviceCommandRef QNDeviceSendCalibrateCommand(QNDeviceRef device)
{
    return SendNamed(device, "Calibrate", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendStatusCommand(QNDeviceRef device)
{
    return SendNamed(device, "Status", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendMeasureCommand(QNDeviceRef device)
{
    return SendNamed(device, "Measure", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendEnableCommand(QNDeviceRef device, bool enable)
{
    return SendNamed(device, enable ? "Enable" : "Disable", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendSetModeCommand(QNDeviceRef device, QNStringRef mode)
{
    return SendNamed(device, "SetMode", "Mode", mode);
}

namespace {

// Runs the main loop until `done` or the time is up; a callback that makes `done` true may
// stop the loop to end the wait at once.
template <class Done> bool RunMainLoopUntil(double seconds, Done done)
{
    RunLoop& loop = RunLoop::Main();
    const double deadline = GetSeconds() + seconds;
    while (!done()) {
        const double left = deadline - GetSeconds();
        if (left <= 0)
            return false;
        loop.runFor(std::min(left, 0.05), true);
    }
    return true;
}

} // namespace

bool QNDeviceCenterWaitUntilReady(QNDeviceCenterRef center, double seconds)
{
    CenterObject* object = AsCenter(center);
    if (!object || !RunLoop::Main().isCurrent())
        return false;
    struct Seen
    {
        bool seen = false;
        static void Message(void* context, QNStringRef, QNStringRef)
        {
            static_cast<Seen*>(context)->seen = true;
            RunLoop::Main().stop();
        }
    } seen;
    HeldString name = MakeString("__ready__" + object->processIdentifier());
    QNDeviceCenterRegisterMessageObserver(center, &seen, name.get(), &Seen::Message);
    const double deadline = GetSeconds() + seconds;
    // Posts sent before the hub took the connection are lost: ask again until one comes back.
    // A process the hub refuses will not be ready: no use waiting for it.
    while (!seen.seen && GetSeconds() < deadline && object->lastRefusal().empty()) {
        QNDeviceCenterPostSimpleMessage(center, name.get(), name.get());
        RunMainLoopUntil(std::min(0.25, std::max(0.0, deadline - GetSeconds())), [&] { return seen.seen; });
    }
    QNDeviceCenterUnregisterMessageObserver(center, &seen, name.get());
    return seen.seen;
}

QNStringRef QNDeviceCenterCopyRefusalReason(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    const std::string reason = object ? object->lastRefusal() : std::string();
    return reason.empty() ? nullptr : QNStringCreateWithCString(reason.c_str());
}

QNDeviceCommandResponseRef QNDeviceCenterCopyResponseToCommand(QNDeviceCenterRef center,
                                                               QNDeviceCommandRef command, double seconds)
{
    CenterObject* object = AsCenter(center);
    if (!object || !ObjectCast<CommandObject>(command) || !RunLoop::Main().isCurrent())
        return nullptr;
    struct Waiter
    {
        std::string ticket;
        QNDeviceCommandResponseRef response = nullptr;
        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            auto* self = static_cast<Waiter*>(context);
            const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
            if (!self->response && ticket && self->ticket == ticket) {
                self->response = static_cast<QNDeviceCommandResponseRef>(QNRetain(response));
                RunLoop::Main().stop();
            }
        }
    } waiter;
    QNDeviceCenterRegisterResponseObserver(center, &waiter, nullptr, &Waiter::Response);
    __QNDeviceCenterSendCommand(center, command);
    waiter.ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
    RunMainLoopUntil(seconds, [&] { return waiter.response != nullptr; });
    QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
    return waiter.response;
}
