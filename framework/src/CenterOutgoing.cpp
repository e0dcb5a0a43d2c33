// The center's outgoing side: the queue of posts, writing them, the relay-back that confirms
// their delivery, and the answers the center gives its own commands when nobody else can.

#include "CenterObject.h"

#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"

#include <algorithm>
#include <cstring>

namespace QuenraDevice {

void CenterObject::post(Post&& post)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        post.sender = mIdentifiers.back();
        post.senderIsServer = mClientType == kQNCenterClientTypeServer;
    }
    post.senderSource = sourceName();
    HeldData payload = EncodePost(post);
    if (!payload) {
        QNLogError("[QNDeviceCenter] - cannot encode a %s post: it holds a value the coder cannot carry\n",
                   Protocol::NotificationName(static_cast<std::uint32_t>(post.kind)));
        return;
    }
    if (QNDataGetLength(payload.get()) > Protocol::kMaxLength - Protocol::kMaxHeaderSize) {
        QNLogError("[QNDeviceCenter] - a %s post is too long for the hub\n",
                   Protocol::NotificationName(static_cast<std::uint32_t>(post.kind)));
        return;
    }
    Outgoing outgoing;
    outgoing.notification = static_cast<Protocol::Notification>(post.kind);
    outgoing.payload = std::move(payload);
    outgoing.post = std::move(post);
    // The hub would drop it unread: its sender hears so at once instead of at its time-out.
    if (mRateLimited && ownCommand(outgoing)) {
        answerOwnCommandLater(outgoing.post->command, kRateLimitedReason);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mMutex);
        pushLocked(std::move(outgoing));
    }
    scheduleFlush();
}

bool CenterObject::writePacket(Protocol::Type type, Protocol::Notification notification, const void* data,
                               std::size_t length)
{
    PacketBuffer buffer;
    Protocol::WriteToSocket(&buffer, data, static_cast<unsigned>(length), 3, type, notification,
                            static_cast<unsigned>(getpid()));
    return mSocket->write(buffer.bytes.data(), buffer.bytes.size());
}

void CenterObject::scheduleFlush()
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

void CenterObject::flush()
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
            written =
                writePacket(Protocol::kProtocolTypePost, outgoing.notification,
                            QNDataGetBytes(outgoing.payload.get()), QNDataGetLength(outgoing.payload.get()));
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

void CenterObject::noteSent(Outgoing&& outgoing)
{
    if (mInFlight.size() >= kMaxQueuedPackets)
        mInFlight.pop_front(); // posts the hub dropped (rate limiting, refused kinds) never return
    mInFlight.push_back(std::move(outgoing));
}

// Answers each queued command of this process here, with an error, and drops the other
// queued posts: the hub would not relay them as this process's.
void CenterObject::failQueuedCommands(const std::string& reason)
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
CommandObject* CenterObject::ownCommand(const Outgoing& outgoing) const
{
    CommandObject* command =
        outgoing.post ? ObjectCast<CommandObject>(outgoing.post->command.get()) : nullptr;
    if (!command || !command->receipt->processIdentifier || !command->receipt->ticket ||
        !isOwnIdentifier(*command->receipt->processIdentifier))
        return nullptr;
    return command;
}

// Answers a command of ours here with an error: nobody else can any more.
void CenterObject::answerOwnCommand(QNDeviceCommandRef command, const std::string& why)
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

// Answered on the main loop, after the caller that posted it has taken its ticket.
void CenterObject::answerOwnCommandLater(Held<QNDeviceCommandRef> command, const std::string& why)
{
    RunLoop::Main().perform([this, command, why] { answerOwnCommand(command.get(), why); });
}

// The hub dropped what it had not relayed of ours yet and drops what follows until the period
// ends: our commands among them are answered here at once, and an answer that still comes is
// dropped. What is queued stays queued, but for our commands, which are answered too.
void CenterObject::rateLimitingStarted()
{
    mRateLimited = true;
    std::deque<Outgoing> dropped;
    dropped.swap(mInFlight);
    std::deque<Outgoing> queued;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        queued.swap(mOutgoing);
    }
    std::deque<Outgoing> kept;
    for (Outgoing& outgoing : queued)
        (ownCommand(outgoing) ? dropped : kept).push_back(std::move(outgoing));
    {
        // Before what was posted meanwhile.
        std::lock_guard<std::mutex> guard(mMutex);
        while (!kept.empty()) {
            mOutgoing.push_front(std::move(kept.back()));
            kept.pop_back();
        }
    }
    std::size_t answered = 0;
    for (const Outgoing& outgoing : dropped) {
        CommandObject* command = ownCommand(outgoing);
        if (!command || outgoing.answered || TextOf(command->name.get()) == "poll")
            continue;
        if (mFailedTickets.size() >= kMaxFailedTickets)
            mFailedTickets.pop_front();
        mFailedTickets.push_back(*command->receipt->ticket);
        answerOwnCommandLater(outgoing.post->command, kRateLimitedReason);
        ++answered;
    }
    if (answered != 0)
        QNLogWarning("[QNDeviceCenter] - %zu commands the rate-limiting hub did not relay answered with an "
                     "error\n",
                     answered);
}

// A command of ours the hub relayed: its answer is awaited until it comes or the hub goes.
// A poll is answered with statuses, never with a response.
void CenterObject::awaitAnswer(const Outgoing& relayed)
{
    CommandObject* command = ownCommand(relayed);
    if (!command || relayed.answered || TextOf(command->name.get()) == "poll")
        return;
    const int answers = QNDeviceCommandGetResponseCount(relayed.post->command.get()) - relayed.answersSeen;
    if (answers <= 0)
        return;
    if (mAwaited.size() >= kMaxAwaitedCommands)
        mAwaited.pop_front(); // the oldest, most likely never answered at all
    // What an answer needs (name, device, receipt), not the arguments or data it carried.
    auto kept = Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(command->name.get()));
    CommandObject* stub = ObjectCast<CommandObject>(kept.get());
    stub->deviceName = command->deviceName;
    stub->devicePath = command->devicePath;
    stub->receipt->release();
    stub->receipt = static_cast<ReceiptObject*>(command->receipt->copy());
    mAwaited.push_back({std::move(kept), answers});
}

// An answer to a command of ours came: it is no longer awaited once its last part came (a
// chart's last row, or any answer with a code other than 0). False when it comes after this
// process answered the command itself (the hub had gone): it is not answered twice.
bool CenterObject::noteAnswered(const std::string& ticket, std::int32_t code)
{
    if (std::find(mFailedTickets.begin(), mFailedTickets.end(), ticket) != mFailedTickets.end())
        return false;
    const auto awaited = std::find_if(mAwaited.begin(), mAwaited.end(), [&](const AwaitedCommand& entry) {
        return *ObjectCast<CommandObject>(entry.command.get())->receipt->ticket == ticket;
    });
    if (awaited != mAwaited.end()) {
        if (code != 0 || --awaited->answersLeft <= 0)
            mAwaited.erase(awaited);
        return true;
    }
    // Answered before the hub relayed it back: by the hub itself when it would not relay it.
    for (Outgoing& outgoing : mInFlight) {
        CommandObject* command = ownCommand(outgoing);
        if (!command || *command->receipt->ticket != ticket)
            continue;
        ++outgoing.answersSeen;
        outgoing.answered = outgoing.answered || code != 0;
        break;
    }
    return true;
}

// The connection to the hub is lost: commands of ours it relayed (or may have relayed) can no
// longer be answered through it. Taken before the connection's state goes (with mInFlight).
std::deque<Held<QNDeviceCommandRef>> CenterObject::takeUnansweredCommands()
{
    std::deque<Held<QNDeviceCommandRef>> unanswered;
    for (AwaitedCommand& awaited : mAwaited)
        unanswered.push_back(std::move(awaited.command));
    mAwaited.clear();
    for (const Outgoing& outgoing : mInFlight)
        if (CommandObject* command = ownCommand(outgoing))
            if (!outgoing.answered && TextOf(command->name.get()) != "poll" &&
                QNDeviceCommandGetResponseCount(outgoing.post->command.get()) > outgoing.answersSeen)
                unanswered.push_back(outgoing.post->command);
    return unanswered;
}

// ... so they are answered here with an error at once; an answer that still comes is dropped.
// Called once the lost connection is gone: observers may post again meanwhile.
void CenterObject::failUnansweredCommands(const std::deque<Held<QNDeviceCommandRef>>& unanswered)
{
    for (const Held<QNDeviceCommandRef>& command : unanswered) {
        if (mFailedTickets.size() >= kMaxFailedTickets)
            mFailedTickets.pop_front();
        mFailedTickets.push_back(*ObjectCast<CommandObject>(command.get())->receipt->ticket);
        answerOwnCommand(command.get(), "the connection to the hub was lost before the command was answered");
    }
    if (!unanswered.empty())
        QNLogWarning(
            "[QNDeviceCenter] - %zu commands lost their answer with the hub; answered with an error\n",
            unanswered.size());
}

// One of our own posts came back: it and every post sent before it have been relayed (or
// were dropped by the hub, which relays in order).
void CenterObject::noteRelayed(const Protocol& packet)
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

void CenterObject::pushLocked(Outgoing&& outgoing)
{
    if (mOutgoing.size() >= kMaxQueuedPackets) {
        mOutgoing.pop_front();
        if (!mOverflowLogged)
            QNLogError("[QNDeviceCenter] - too many posts wait for the hub; the oldest are dropped\n");
        mOverflowLogged = true;
    }
    mOutgoing.push_back(std::move(outgoing));
}

} // namespace QuenraDevice
