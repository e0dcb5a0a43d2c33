#include "UserQueues.h"

#include <algorithm>

namespace {

// Owners with connections are few; expired entries are swept once the map holds twice this.
constexpr std::size_t kKeptSendBudgets = 256;

} // namespace

UserQueues::UserQueues(const HubOptions& options, std::function<std::size_t(ShareOwner)> partsOf)
    : mQueueLimit(options.userQueueLimit), mClientsPerUser(options.maxClientsPerUser),
      mPartsOf(std::move(partsOf))
{
}

void UserQueues::count(ShareOwner was, std::size_t wasBytes, ShareOwner owner, std::size_t bytes)
{
    if (wasBytes != 0) {
        auto it = mInput.find(was);
        if (it != mInput.end()) {
            mInputTotal -= std::min(it->second, wasBytes);
            it->second -= std::min(it->second, wasBytes);
            if (it->second == 0)
                mInput.erase(it);
        }
    }
    if (bytes != 0) {
        mInput[owner] += bytes;
        mInputTotal += bytes;
    }
}

std::size_t UserQueues::inputOf(ShareOwner owner) const
{
    auto input = mInput.find(owner);
    return input == mInput.end() ? 0 : input->second;
}

std::size_t UserQueues::share() const
{
    return mQueueLimit / std::max<std::size_t>(1, mClientsPerUser);
}

std::size_t UserQueues::limitOf(ShareOwner owner) const
{
    return mQueueLimit / std::max<std::size_t>(1, mPartsOf ? mPartsOf(owner) : 1);
}

std::size_t UserQueues::queuedFor(ShareOwner owner, const StalledOutput& stalledOutput) const
{
    // What waits for a connection that keeps reading is the pace of whoever posts it, not
    // this user's doing: only connections that stopped reading count.
    return inputOf(owner) + stalledOutput(owner);
}

bool UserQueues::admits(ShareOwner owner, const StalledOutput& stalledOutput, std::size_t& queued,
                        std::size_t& limit) const
{
    if (mQueueLimit == 0)
        return true;
    // What all of the user's connections have read and not handed on is known at every
    // moment, so a user passes its limit by one read at most; what waits to be sent to them
    // is added (a walk over the connections) only once that input is worth it.
    if (inputOf(owner) <= share())
        return true;
    queued = queuedFor(owner, stalledOutput);
    limit = limitOf(owner);
    return queued <= limit;
}

std::shared_ptr<Networking::SendBudget> UserQueues::sendBudgetOf(ShareOwner owner, int bound)
{
    if (mQueueLimit == 0)
        return nullptr;
    std::weak_ptr<Networking::SendBudget>& kept = mSendBudgets[owner];
    std::shared_ptr<Networking::SendBudget> budget = kept.lock();
    if (!budget) {
        budget = std::make_shared<Networking::SendBudget>(
            std::max(limitOf(owner) / 64, Networking::Socket::RaisedSendBytes(bound)));
        kept = budget;
    }
    // Owners whose connections are all gone leave nothing behind for long.
    if (mSendBudgets.size() > 2 * kKeptSendBudgets)
        for (auto it = mSendBudgets.begin(); it != mSendBudgets.end();)
            it = it->second.expired() ? mSendBudgets.erase(it) : std::next(it);
    return budget;
}
