#pragma once

// What waits in the hub for each user: the bytes its connections read and did not hand on
// yet (known at every moment), and, added when it is worth it, what waits to be sent to those
// of its connections that stopped reading. A user whose waiting bytes pass
// QND_USER_QUEUE_LIMIT (or its part of it, for an address of another host) loses the
// connection that pushed it over.

#include "HubOptions.h"
#include "ShareOwner.h"

#include "QuenraDevice/Networking/Socket.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <unordered_map>

class UserQueues
{
public:
    // `partsOf`: into how many parts the share `owner` spends from is split (at least 1).
    UserQueues(const HubOptions& options, std::function<std::size_t(ShareOwner)> partsOf);

    // A connection of `owner` now holds `bytes` read and not handed on, where it held
    // `wasBytes` for `was`.
    void count(ShareOwner was, std::size_t wasBytes, ShareOwner owner, std::size_t bytes);
    // Bytes that the connections of `owner` read and did not hand on.
    std::size_t inputOf(ShareOwner owner) const;
    // The same, of every owner together.
    std::size_t inputTotal() const { return mInputTotal; }
    // The waiting bytes above which one connection is worth counting against its user's limit.
    std::size_t share() const;
    // The bytes that may wait for `owner` (QND_USER_QUEUE_LIMIT, or its part of it).
    std::size_t limitOf(ShareOwner owner) const;
    // What waits to go to the connections of an owner that stopped reading at the moment of
    // asking, with what the kernel holds for them on the hub's side (the hub's to count: it
    // knows its connections and whether each reads).
    using StalledOutput = std::function<std::size_t(ShareOwner owner)>;
    // Bytes waiting in the hub to be read from the connections of `owner`, or to go to those
    // of them that stopped reading (`stalledOutput`).
    std::size_t queuedFor(ShareOwner owner, const StalledOutput& stalledOutput) const;
    // Whether what `owner`'s connections read keeps within its limit, what waits for its
    // stalled connections counted only once its input passes share(); the bytes waiting are
    // left in `queued` and the limit in `limit` when it does not.
    bool admits(ShareOwner owner, const StalledOutput& stalledOutput, std::size_t& queued,
                std::size_t& limit) const;

    // The room that `owner`'s connections share for send buffers raised above `bound` (see
    // Networking::SendBudget): a sixty-fourth of what may wait for it, and always one raise,
    // so that one user's readers cannot hold many raised buffers full in the kernel. Null when
    // waiting bytes are not limited.
    std::shared_ptr<Networking::SendBudget> sendBudgetOf(ShareOwner owner, int bound);

private:
    std::size_t mQueueLimit;
    std::size_t mClientsPerUser;
    std::function<std::size_t(ShareOwner)> mPartsOf;
    // Bytes read and not handed on, per share owner (only owners with some).
    std::unordered_map<ShareOwner, std::size_t> mInput;
    std::size_t mInputTotal = 0;
    // Each owner's raise room, while a connection of it holds it.
    std::unordered_map<ShareOwner, std::weak_ptr<Networking::SendBudget>> mSendBudgets;
};
