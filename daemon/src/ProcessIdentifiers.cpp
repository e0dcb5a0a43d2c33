/*
 * Binds each identifier to the first pid and start time that claim it, remembering at most
 * kMaxRememberedPerUser identifiers per user.
 */
#include "ProcessIdentifiers.h"

bool ProcessIdentifiers::claim(const std::string& identifier, std::int64_t user, int pid,
                               unsigned long long started)
{
    const auto held = mHolders.find(identifier);
    // A holder is never replaced: a claim by another pid or another start time fails.
    if (held != mHolders.end())
        return held->second.pid == pid && held->second.started == started;
    std::deque<std::string>& order = mOrder[user];
    if (order.size() >= kMaxRememberedPerUser) {
        mHolders.erase(order.front());
        order.pop_front();
    }
    mHolders.emplace(identifier, Holder{pid, started});
    order.push_back(identifier);
    return true;
}
