#pragma once

// What the relay leaves out, and in which order it sends: a receiver that lags loses other
// users' posts and commands to everyone, and the instruments' statuses (never its own posts or
// the answers to it) until it has caught up, and is then told how many in a message of the hub's own; a large
// post goes to its other receivers before its sender's own copy. Bytes waiting for all receivers together are
// counted against QND_HUB_QUEUE_LIMIT.

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNData.h"

#include <algorithm>
#include <cstddef>
#include <unordered_map>
#include <utility>
#include <vector>

class DeviceClient;

class RelayPolicy
{
public:
    // A post whose payload is at least this large goes to its other receivers before its
    // sender's own copy: writing it takes a while per connection, and the receivers are whom
    // it is for. A smaller post's own copy leaves first (the sender counts it delivered when
    // it comes back, and that is what its round trip waits for).
    static constexpr std::size_t kLargeRelay = 1024 * 1024;
    // Bytes still waiting for a receiver from before the hub's last send past which it lags:
    // other users' posts to everyone are then left out for it (and it is told how many) until
    // it has caught up, so that what others post never piles up for it.
    static constexpr std::size_t kLagBytes = 1024 * 1024;
    // Another user's post to everyone is begun for a receiver only if it can read it, with what
    // already waits for it, within kReadSeconds at the pace it has made room for what waited
    // for it (ReadRate: a reader that empties a full buffer at once reads anything); one that
    // has never had to be waited for (it was never sent more than the kernel holds) is taken
    // to read kAssumedRate. Posts up to kSmallPost always go (they cannot hold its own answers long).
    static constexpr double kReadSeconds = 4.0;
    static constexpr double kAssumedRate = 1024.0 * 1024.0;
    static constexpr std::size_t kSmallPost = 64 * 1024;
    // The name the hub's message about left-out posts carries.
    static constexpr const char* kMissedPostsName = "hub";

    // What a lagging receiver missed since it was last told.
    struct Missed
    {
        std::size_t posts = 0;
        std::size_t bytes = 0;
        // Of those, the receiver's own user's posts, left out while the hub held all it may.
        std::size_t ownPosts = 0;
        std::size_t ownBytes = 0;
    };

    // `hubQueueLimit`: QND_HUB_QUEUE_LIMIT (0: no limit); `clientQueueLimit`:
    // QND_CLIENT_QUEUE_LIMIT (0: no limit).
    explicit RelayPolicy(std::size_t hubQueueLimit, std::size_t clientQueueLimit = 0)
        : mHubQueueLimit(hubQueueLimit), mClientQueueLimit(clientQueueLimit)
    {
    }

    // Whether another user's post to everyone of `length` bytes is left out for a receiver
    // with `backlog` bytes waiting from before the last send and `pending` in all, that has
    // read `readRate()` bytes a second (0: not known): it could not read it soon (kReadSeconds),
    // or it would take the receiver past QND_CLIENT_QUEUE_LIMIT, or it lags (kLagBytes), or has
    // anything waiting from before while the hub holds QND_HUB_QUEUE_LIMIT, or stopped reading
    // with more than its `share` of its user's queue waiting (`stalled`, asked only then).
    template <class Rate, class Stalled>
    bool lags(std::size_t backlog, std::size_t pending, std::size_t length, std::size_t share,
              Rate&& readRate, Stalled&& stalled) const
    {
        const bool hubFull = mHubQueueLimit != 0 && mWaiting + length > mHubQueueLimit;
        // Once begun, a post is sent to its end before the receiver's own answers: a slow
        // reader is spared the posts that would hold them for long.
        const auto slowFor = [&] {
            const double rate = readRate();
            return static_cast<double>(pending + length) > (rate > 0 ? rate : kAssumedRate) * kReadSeconds;
        };
        const bool slow = length > kSmallPost && slowFor();
        // Such a post never brings a receiver to its queue limit: whether it is dropped depends
        // only on what is never left out for it.
        const bool full = mClientQueueLimit != 0 && pending + length > mClientQueueLimit;
        // What was queued since the last send is no lag (a burst read in one go); what is still
        // waiting from before is. Past the hub's own bound any backlog counts, and a receiver
        // that stopped reading would otherwise be dropped for its user's queue.
        return slow || full || backlog > kLagBytes || (hubFull && backlog != 0) ||
               (pending > share && stalled());
    }

    // Whether a post to everyone of `length` bytes is left out for a receiver with `backlog`
    // bytes waiting from before the last send, whoever posted it, because the hub holds
    // QND_HUB_QUEUE_LIMIT with it (`input`: what the hub holds read and not handed on yet).
    // Past that bound a lagging receiver loses its own user's posts to everyone too, before
    // any reader is dropped for its queue; answers and its own user's commands are never such posts.
    bool pastHubLimit(std::size_t backlog, std::size_t length, std::size_t input) const
    {
        return mHubQueueLimit != 0 && backlog != 0 && mWaiting + input + length > mHubQueueLimit;
    }

    // A post of `bytes` was left out for `receiver` (`own`: one of its own user's); true when it
    // is the first since the receiver was last told.
    bool noteMissed(DeviceClient* receiver, std::size_t bytes, bool own = false);
    // The receiver is gone: nothing is told to it.
    void forget(DeviceClient* receiver) { mMissed.erase(receiver); }
    bool anyMissed() const { return !mMissed.empty(); }
    // The receivers that missed posts.
    std::vector<DeviceClient*> missing() const;
    // The receivers that missed posts and have caught up (`backlogOf` them is kLagBytes or
    // less), with what they missed; they are forgotten.
    template <class BacklogOf> std::vector<std::pair<DeviceClient*, Missed>> caughtUp(BacklogOf&& backlogOf);
    // The payload of the hub's message to a receiver that missed `missed`, sent as process `pid`.
    static QuenraDevice::Held<QNDataRef> Notice(const Missed& missed, int pid);

    // A post of `length` bytes was relayed; `added` bytes of it were queued.
    void relayed(std::size_t length) { mLargestRelayed = std::max(mLargestRelayed, length); }
    void queued(std::size_t added) { mWaiting += added; }
    // The hub sends what it queued: whether its sender's own copy goes last (a large post was
    // relayed since the last send). What waits for all receivers is counted again.
    bool startSend()
    {
        const bool senderLast = mLargestRelayed >= kLargeRelay;
        mLargestRelayed = 0;
        mWaiting = 0;
        return senderLast;
    }
    // Bytes wait for all clients together: as the last send left them, and what was queued
    // since (an upper bound: peers read meanwhile).
    std::size_t waiting() const { return mWaiting; }

private:
    std::size_t mHubQueueLimit;
    std::size_t mClientQueueLimit;
    std::size_t mLargestRelayed = 0; // the largest payload relayed since the last send
    std::size_t mWaiting = 0;
    std::unordered_map<DeviceClient*, Missed> mMissed;
};

template <class BacklogOf>
std::vector<std::pair<DeviceClient*, RelayPolicy::Missed>> RelayPolicy::caughtUp(BacklogOf&& backlogOf)
{
    std::vector<std::pair<DeviceClient*, Missed>> told;
    for (auto it = mMissed.begin(); it != mMissed.end();) {
        DeviceClient* receiver = it->first;
        if (backlogOf(receiver) > kLagBytes) {
            ++it;
            continue;
        }
        told.emplace_back(receiver, it->second);
        it = mMissed.erase(it);
    }
    return told;
}
