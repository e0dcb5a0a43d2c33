#include "UserShares.h"

#include <algorithm>
#include <chrono>

namespace {

// Users that posted in the last seconds are few; the windows of the others go once this many pile up.
constexpr std::size_t kWindowsKept = 256;

std::int64_t SteadySecond()
{
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

UserShares::UserShares(const HubOptions& options)
    : mCommandsPerSecond(options.userCommandsPerSecond), mPostsPerSecond(options.userPostsPerSecond),
      mBytesPerSecond(options.userPostBytesPerSecond)
{
}

UserShares::Window& UserShares::windowOf(RelayAudience::Owner owner)
{
    const std::int64_t now = SteadySecond();
    if (mWindows.size() > kWindowsKept) {
        for (auto it = mWindows.begin(); it != mWindows.end();)
            it = it->second.second < now ? mWindows.erase(it) : std::next(it);
    }
    Window& window = mWindows[owner];
    if (window.second != now)
        window = Window{now, 0, 0, 0, 0};
    return window;
}

const char* UserShares::count(RelayAudience::Owner owner, bool command, std::size_t bytes)
{
    Window& window = windowOf(owner);
    if (command && mCommandsPerSecond != 0 && window.commands >= mCommandsPerSecond)
        return "QND_USER_COMMANDS_PER_SECOND";
    if (mPostsPerSecond != 0 && window.posts >= mPostsPerSecond)
        return "QND_USER_POSTS_PER_SECOND";
    // Whatever came before in this second: one post of any size always fits.
    if (mBytesPerSecond != 0 && window.bytes != 0 && window.bytes + bytes > mBytesPerSecond)
        return "QND_USER_POST_BYTES_PER_SECOND";
    window.commands += command ? 1 : 0;
    ++window.posts;
    window.bytes += bytes;
    return nullptr;
}

bool UserShares::answersRefusal(RelayAudience::Owner owner)
{
    Window& window = windowOf(owner);
    if (window.refusalsAnswered >= std::max(mCommandsPerSecond, 1u))
        return false;
    ++window.refusalsAnswered;
    return true;
}
