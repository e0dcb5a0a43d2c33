#include "UserShares.h"

#include "QuenraDevice/SettingKeys.h"

#include <algorithm>
#include <cmath>

namespace {

// Users that posted in the last seconds are few; the windows of the others go once this many pile up.
constexpr std::size_t kWindowsKept = 256;
// The largest post a packet holds.
constexpr double kLargestPost = 64.0 * 1024 * 1024;

} // namespace

UserShares::UserShares(const HubOptions& options)
    : mCommandsPerSecond(options.userCommandsPerSecond), mPostsPerSecond(options.userPostsPerSecond),
      mBytesPerSecond(options.userPostBytesPerSecond), mClock(*options.clock),
      mDeepestDebt(
          -(kLargestPost + options.rateLimitSeconds * static_cast<double>(options.userPostBytesPerSecond)))
{
}

void UserShares::take(Window& window, std::size_t bytes) const
{
    window.bytes = std::max(mDeepestDebt, window.bytes - static_cast<double>(bytes));
}

unsigned UserShares::PartOf(unsigned perSecond, std::size_t parts)
{
    return perSecond == 0 ? 0 : std::max(1u, static_cast<unsigned>(perSecond / parts));
}

UserShares::Window& UserShares::windowOf(ShareOwner owner)
{
    const double now = mClock.seconds();
    const auto second = static_cast<std::int64_t>(std::floor(now));
    if (mWindows.size() > kWindowsKept) {
        // A user whose share is whole again and who posted nothing this second has nothing to keep.
        for (auto it = mWindows.begin(); it != mWindows.end();) {
            const Window& window = it->second;
            const double rate = rateOf(window.parts);
            const bool whole = window.bytes + (now - window.filled) * rate >= rate;
            it = window.second < second && whole ? mWindows.erase(it) : std::next(it);
        }
    }
    auto [it, added] = mWindows.try_emplace(owner);
    Window& window = it->second;
    // The parts change as the addresses of a host come and go: what is left is refilled at the
    // present part's rate, up to the present part.
    window.parts = mPartsOf ? std::max<std::size_t>(1, mPartsOf(owner)) : 1;
    const double rate = rateOf(window.parts);
    if (added) {
        window.bytes = rate;
        window.filled = now;
    }
    if (window.second != second) {
        window.second = second;
        window.commands = 0;
        window.posts = 0;
        window.refusalsAnswered = 0;
    }
    window.bytes = std::min(rate, window.bytes + std::max(0.0, now - window.filled) * rate);
    window.filled = now;
    return window;
}

const char* UserShares::count(ShareOwner owner, bool command, std::size_t bytes)
{
    Window& window = windowOf(owner);
    const char* refusal = nullptr;
    const unsigned commands = PartOf(mCommandsPerSecond, window.parts);
    const unsigned posts = PartOf(mPostsPerSecond, window.parts);
    if (command && commands != 0 && window.commands >= commands)
        refusal = QuenraDevice::kUserCommandsPerSecond.name;
    else if (posts != 0 && window.posts >= posts)
        refusal = QuenraDevice::kUserPostsPerSecond.name;
    // A post of any size is taken while its user is not in debt, and leaves it in debt as far
    // as it passes what the user had: its next posts wait until the rate has paid that back. A
    // rate over time, never a free post each second.
    else if (mBytesPerSecond != 0 && window.bytes < 0)
        refusal = QuenraDevice::kUserPostBytesPerSecond.name;
    // What was read costs the hub the same whether it is relayed or refused.
    if (mBytesPerSecond != 0)
        take(window, bytes);
    if (refusal)
        return refusal;
    window.commands += command ? 1 : 0;
    ++window.posts;
    return nullptr;
}

void UserShares::charge(ShareOwner owner, std::size_t bytes)
{
    if (mBytesPerSecond != 0 && bytes != 0)
        take(windowOf(owner), bytes);
}

double UserShares::secondsUntilRepaid(ShareOwner owner)
{
    if (mBytesPerSecond == 0)
        return 0;
    const Window& window = windowOf(owner);
    return window.bytes >= 0 ? 0 : -window.bytes / rateOf(window.parts);
}

bool UserShares::answersRefusal(ShareOwner owner)
{
    Window& window = windowOf(owner);
    if (window.refusalsAnswered >= std::max(PartOf(mCommandsPerSecond, window.parts), 1u))
        return false;
    ++window.refusalsAnswered;
    return true;
}
