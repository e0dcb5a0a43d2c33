#include "ProcessIdentifiers.h"

bool ProcessIdentifiers::claim(const std::string& identifier, int pid, unsigned long long started)
{
    const auto held = mHolders.find(identifier);
    if (held != mHolders.end())
        return held->second.pid == pid && held->second.started == started;
    if (mOrder.size() >= kMaxRemembered) {
        mHolders.erase(mOrder.front());
        mOrder.pop_front();
    }
    mHolders.emplace(identifier, Holder{pid, started});
    mOrder.push_back(identifier);
    return true;
}
