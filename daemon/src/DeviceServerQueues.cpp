// DeviceServer's account of what waits for each user: bytes read and not handed on, what
// waits for connections that stopped reading, the drops past a connection's or a user's
// queue limit, and the warnings about what one user's connections send.

#include "DeviceServer.h"

#include "PostCoder.h"

#include "QuenraDevice/QNLog.h"

#include <algorithm>
#include <chrono>
#include <string>

#include <unistd.h>

void DeviceServer::dropForQueue(DeviceClient* client)
{
    // The process the kernel vouches for (0: none could be), never the one the peer wrote.
    const int pid = client->identity().verifiedProcessId();
    QNLogError(
        "[DeviceServer] - dropping client <%p> (pid %d, %s): %zu bytes wait for it, above the limit of "
        "%zu (QND_CLIENT_QUEUE_LIMIT)\n",
        static_cast<void*>(client), pid, client->identity().name().c_str(), client->pendingOutput(),
        mOptions.clientQueueLimit);
    // As a lost connection: the usual disconnect follows on a later turn.
    client->disconnect();
    client->releaseInput();
}

std::size_t DeviceServer::queuedForUser(RelayAudience::Owner owner, double now) const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mQueues.queuedFor(owner, [&](RelayAudience::Owner of) { return stalledOutputOf(of, now); });
}

void DeviceServer::dropForUserQueue(DeviceClient* client, std::size_t queued, std::size_t limit)
{
    QNLogError("[DeviceServer] - dropping client <%p> (pid %d, %s, uid %ld): %zu bytes wait for its user's "
               "connections, above the limit of %zu (QND_USER_QUEUE_LIMIT)\n",
               static_cast<void*>(client), client->identity().verifiedProcessId(),
               client->identity().name().c_str(), client->identity().peerUid(), queued, limit);
    client->disconnect();
    client->releaseInput();
}

std::size_t DeviceServer::stalledOutputOf(RelayAudience::Owner owner, double now) const
{
    // What waits for a connection that keeps reading is the pace of whoever posts it, not
    // this user's doing: only connections that stopped reading count, with what the kernel
    // holds for them on the hub's side.
    std::size_t queued = 0;
    for (DeviceClient* client : mClients)
        if (client->isConnected() && !client->identity().isExemptFromShares() &&
            RelayAudience::ShareOwnerOf(client->identity()) == owner && client->stalled(now))
            queued += client->pendingOutput() + client->kernelHolds();
    return queued;
}

bool DeviceServer::clientRead(DeviceClient& client)
{
    if (client.identity().isExemptFromShares())
        return true;
    std::size_t queued = 0;
    std::size_t limit = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        const double now = mOptions.clock->seconds();
        if (mQueues.admits(
                RelayAudience::ShareOwnerOf(client.identity()),
                [&](RelayAudience::Owner owner) { return stalledOutputOf(owner, now); }, queued, limit))
            return true;
    }
    dropForUserQueue(&client, queued, limit);
    return false;
}

void DeviceServer::noteMissed(DeviceClient* receiver, std::size_t bytes, bool own)
{
    const bool first = mRelayPolicy.noteMissed(receiver, bytes, own);
    if (first && !mWatchingMissed) {
        // Told once caught up, whether more posts come to flush or not.
        if (!mMissedWatch)
            mMissedWatch = std::make_unique<boost::asio::steady_timer>(context());
        mWatchingMissed = true;
        watchMissed();
    }
    if (first)
        QNLogWarning("[DeviceServer] - client <%p> (pid %d, %s) reads too slowly (%zu bytes wait for it): "
                     "other users' posts to everyone are left out for it until it catches up\n",
                     static_cast<void*>(receiver), receiver->identity().verifiedProcessId(),
                     receiver->identity().name().c_str(), receiver->pendingOutput());
}

void DeviceServer::tellWhatWasMissed()
{
    for (const auto& [receiver, missed] :
         mRelayPolicy.caughtUp([](const DeviceClient* client) { return client->backlog(); })) {
        QNLogWarning(
            "[DeviceServer] - client <%p> (pid %d, %s) caught up: it missed %zu posts of other users "
            "(%zu bytes) and %zu of its own user's (%zu bytes)\n",
            static_cast<void*>(receiver), receiver->identity().verifiedProcessId(),
            receiver->identity().name().c_str(), missed.posts, missed.bytes, missed.ownPosts,
            missed.ownBytes);
        const QuenraDevice::HeldData payload = RelayPolicy::Notice(missed, static_cast<int>(::getpid()));
        if (!payload)
            continue;
        Protocol::WriteToSocket(
            receiver, QNDataGetBytes(payload.get()), static_cast<unsigned>(QNDataGetLength(payload.get())),
            static_cast<unsigned>(receiver->identity().protocolVersion()), Protocol::kProtocolTypePost,
            Protocol::kProtocolNotificationMessage, static_cast<unsigned>(::getpid()));
        receiver->flush();
    }
}

void DeviceServer::watchMissed()
{
    mMissedWatch->expires_after(std::chrono::milliseconds(100));
    mMissedWatch->async_wait([this](const boost::system::error_code& error) {
        if (error)
            return;
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        for (DeviceClient* receiver : mRelayPolicy.missing())
            receiver->noteBacklog();
        tellWhatWasMissed();
        mWatchingMissed = mRelayPolicy.anyMissed();
        if (mWatchingMissed)
            watchMissed();
    });
}
