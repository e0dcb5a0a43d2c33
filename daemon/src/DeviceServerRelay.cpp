// DeviceServer's relay: a post to each receiver of its audience in that receiver's header
// form (a plug-in's commands only through the daemon, receivers past their queue dropped),
// and the flush of every client's queue.

#include "DeviceServer.h"
#include "OwnCenterPosts.h"
#include "PassingPost.h"

#include "QuenraDevice/QNLog.h"

#include <algorithm>
#include <chrono>

void DeviceServer::clientPosted(DeviceClient& sender, const Protocol& post)
{
    DeviceClient* client = &sender;
    const Protocol* packet = &post;
    QNLogRuntime("[DeviceServer] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    // The receivers learn the sender's process from the hub, never from the sender's header.
    const auto processId = static_cast<unsigned>(client->identity().verifiedProcessId());
    // A launched plug-in takes its instrument's commands from the daemon alone, which decides
    // which plug-in process runs each one: never one that is stopping, never two.
    const bool passesTheDaemon =
        packet->GetNotification() == Protocol::kProtocolNotificationCommand && !client->identity().isDaemon();
    // Asked before the client list is locked: the manager takes locks of its own.
    ServiceManagerBase* manager = serviceManager();
    const std::vector<int> unbound =
        passesTheDaemon && manager ? manager->unboundPluginProcesses() : std::vector<int>();
    // Each header form is made once; every receiver sends the one received payload.
    Protocol::Relay relay(*packet, processId);
    // A large post still coming is handed on as it arrives to those it may be (PassingPost).
    PassingPost* passing = client->passing(*packet);
    if (passing)
        passing->relayAs(processId);
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mRelayPolicy.relayed(packet->GetDataLength());
    // Another user's response or data goes only to those it belongs to.
    const RelayAudience audience = RelayAudience::Of(
        client->identity(), *packet,
        [this](const std::string& identifier, int pid) -> const ConnectionIdentity* {
            for (const DeviceClient* asker : mClients)
                if (asker->isConnected() && asker->identity().goesBy(identifier, pid))
                    return &asker->identity();
            return nullptr;
        },
        mInstrumentUsers);
    // What waits for each user's connections that stopped reading, counted once such a
    // receiver holds more than its part. A receiver that keeps reading is never dropped for its
    // user's share, however large the posts others send it: it is bound by its own queue limit.
    std::vector<std::pair<RelayAudience::Owner, std::size_t>> userQueues;
    const std::size_t share = mQueues.share();
    const double now = mOptions.clock->seconds();
    // What a lagging receiver loses first, and what waits in its second lane: another user's
    // post to everyone (a command too: what others ask of their instruments only tells it what
    // they do), and the statuses the daemon and plug-ins post (a poll from anyone brings every
    // instrument's). Never its own posts or the answers addressed to it, and never what the
    // daemon or a plug-in is sent: they serve everyone.
    const unsigned notification = packet->GetNotification();
    const bool exemptSender = client->identity().isExemptFromShares();
    const bool command = notification == Protocol::kProtocolNotificationCommand;
    const bool plainPost = audience.everyone() && !command && !exemptSender;
    const bool sharedPost = audience.everyone() &&
                            (exemptSender ? notification == Protocol::kProtocolNotificationStatus : command);
    const RelayAudience::Owner senderUser = RelayAudience::UserOf(client->identity());
    // A connection outside the audience gets the post's stand-in, when it has one, in its place.
    QNDataRef standIn = audience.standIn();
    const std::size_t standInLength = standIn ? static_cast<std::size_t>(QNDataGetLength(standIn)) : 0;
    for (DeviceClient* receiver : mClients) {
        if (!receiver->isConnected())
            continue;
        const bool outside = !audience.includes(receiver->identity());
        if (outside && !standIn)
            continue;
        const std::size_t length = outside ? standInLength : packet->GetDataLength();
        if (receiver->identity().isDaemon() && receiver != client && !OwnCenterReads(*packet))
            continue;
        if (passesTheDaemon && receiver != client && takesCommandsThroughDaemon(receiver, unbound))
            continue;
        // Nothing is written before the receiver's acknowledgement is read: it is kept for it.
        if (outside ? receiver->keepsUntilAcknowledged(QNDataGetBytes(standIn), standInLength,
                                                       Protocol::kProtocolTypePost,
                                                       Protocol::kProtocolNotificationCommand, processId)
                    : receiver->keepsUntilAcknowledged(*packet, processId, passing == nullptr))
            continue;
        const bool otherUser = exemptSender || RelayAudience::UserOf(receiver->identity()) != senderUser;
        // A status goes behind what the receiver waits for only once it lags: one that keeps up
        // reads an instrument's status before the answer its plug-in posted after it.
        const bool othersLane =
            receiver != client && (plainPost || outside ||
                                   (sharedPost && otherUser && !receiver->identity().isExemptFromShares() &&
                                    (command || receiver->backlog() != 0)));
        if (othersLane && otherUser &&
            mRelayPolicy.lags(
                receiver->backlog(), receiver->pendingOutput(), length, share,
                [receiver] { return receiver->readRate(); }, [&] { return receiver->stalled(now); })) {
            noteMissed(receiver, length);
            continue;
        }
        if (othersLane && mRelayPolicy.pastHubLimit(receiver->backlog(), length, mQueues.inputTotal())) {
            noteMissed(receiver, length, !otherUser);
            continue;
        }
        // A client that stopped reading costs at most its limit (and one packet); nobody
        // else waits for it. The daemon's own connection is never dropped: what others post
        // it loses as any lagging reader does.
        if (receiver->pendingOutput() > mOptions.clientQueueLimit && !receiver->identity().isDaemon()) {
            dropForQueue(receiver);
            continue;
        }
        std::size_t* userQueued = nullptr;
        if (mOptions.userQueueLimit != 0 && receiver->pendingOutput() > share &&
            !receiver->identity().isExemptFromShares() && receiver->stalled(now)) {
            const RelayAudience::Owner owner = RelayAudience::ShareOwnerOf(receiver->identity());
            auto it = std::find_if(userQueues.begin(), userQueues.end(),
                                   [owner](const auto& entry) { return entry.first == owner; });
            if (it == userQueues.end())
                it = userQueues.insert(userQueues.end(), {owner, queuedForUser(owner, now)});
            userQueued = &it->second;
            // Many idle connections of one user cost at most that user's limit.
            const std::size_t limit = mQueues.limitOf(owner);
            if (*userQueued + length > limit) {
                const std::size_t freed =
                    receiver->pendingOutput() + receiver->bufferedInput() + receiver->kernelHolds();
                dropForUserQueue(receiver, *userQueued, limit);
                *userQueued -= std::min(*userQueued, freed);
                continue;
            }
        }
        const std::size_t before = receiver->pendingOutput();
        // Progress is judged against what was pending before this post (a reader that took any
        // of it since the last one has kept reading).
        receiver->stalled(now);
        // Another's post to everyone waits in the receiver's second lane: its own pass it.
        if (othersLane)
            receiver->beginOthersPacket();
        if (outside)
            Protocol::WriteToSocket(receiver, QNDataGetBytes(standIn), static_cast<unsigned>(standInLength),
                                    static_cast<unsigned>(receiver->identity().protocolVersion()),
                                    Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                                    processId);
        else if (passing)
            passing->deliverTo(receiver, receiver->identity());
        else
            relay.writeTo(receiver, static_cast<unsigned>(receiver->identity().protocolVersion()));
        if (othersLane)
            receiver->endOthersPacket();
        // The sender's own copy of a small post leaves now, not behind the copies still to be
        // queued for everyone else: the sender counts it delivered when it is back.
        if (receiver == client && before == 0 && !passing && length < RelayPolicy::kLargeRelay)
            receiver->flush();
        receiver->noteQueued();
        const std::size_t added = receiver->pendingOutput() - std::min(before, receiver->pendingOutput());
        mRelayPolicy.queued(added);
        if (userQueued)
            *userQueued += added;
    }
}

bool DeviceServer::takesCommandsThroughDaemon(DeviceClient* receiver, const std::vector<int>& unbound) const
{
    using Route = ConnectionIdentity::CommandRoute;
    if (receiver->identity().commandRoute() != Route::Unknown)
        return receiver->identity().commandRoute() == Route::ThroughDaemon;
    // Asked once per connection, before its first command: a plug-in's connection is judged
    // before it acknowledged, so nothing reaches the plug-in past the daemon's queue.
    Route route = Route::Relayed;
    if (receiver->identity().peer())
        for (int pid : unbound)
            if (mPeerIdentity.processHoldsSocket(pid, receiver->identity().peer()->inode))
                route = Route::ThroughDaemon;
    receiver->identity().setCommandRoute(route);
    return route == Route::ThroughDaemon;
}

void DeviceServer::flushClients(DeviceClient* sender)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    const bool senderLast = mRelayPolicy.startSend();
    if (senderLast)
        trimMemoryWhenIdle();
    // The sender's own copy first (a client counts its post delivered when it comes back,
    // and its flush waits for that), but a large post's last: see RelayPolicy::kLargeRelay.
    if (sender != nullptr && !senderLast)
        sender->flush();
    for (DeviceClient* client : mClients) {
        if (client != sender)
            client->flush();
        if (client != sender || !senderLast) {
            client->noteBacklog();
            mRelayPolicy.queued(client->backlog());
        }
    }
    if (sender != nullptr && senderLast) {
        sender->flush();
        sender->noteBacklog();
        mRelayPolicy.queued(sender->backlog());
    }
    if (mRelayPolicy.anyMissed())
        tellWhatWasMissed();
}
