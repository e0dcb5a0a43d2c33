#include "InputLogs.h"

#include <string>

QuenraDevice::LogLimiter& InputLogs::of(long uid)
{
    // Users seen lately are few; a churn of other hosts' connections starts the list again.
    if (mLogs.size() > 256 && mLogs.count(uid) == 0)
        mLogs.clear();
    auto it = mLogs.find(uid);
    if (it == mLogs.end())
        it =
            mLogs.emplace(uid, QuenraDevice::LogLimiter("[DeviceClient] input of uid " + std::to_string(uid)))
                .first;
    return it->second;
}
