#pragma once

// What one user may post through the hub, over all of that user's connections: many
// connections each under their own limit must not add up to more than one user's share
// (see HubOptions). Commands and posts are counted per second; bytes are a rate over time:
// every post's bytes are charged, refused ones included; a post of any size is taken while its
// user is not in debt, and a user in debt has its posts refused until the rate has paid the
// debt back. Counted on the hub's own steady clock: a sender's timestamps decide nothing here.
// An owner may hold only a part of a share (an address of another host holds its part of that
// host's share): its commands, posts and bytes are then that part of the whole.

#include "HubOptions.h"
#include "ShareOwner.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

class UserShares
{
public:
    explicit UserShares(const HubOptions& options);

    // Into how many parts the share that `owner` spends from is split, at the moment (at least
    // 1); unset: every owner has a whole share.
    void setPartsOf(std::function<std::size_t(ShareOwner)> partsOf) { mPartsOf = std::move(partsOf); }

    // Counts a post of `owner` (`command`: a command post) of `bytes`; the setting whose limit it
    // passes, or null when it is within its user's share. Its bytes are charged either way.
    const char* count(ShareOwner owner, bool command, std::size_t bytes);
    // Charges bytes of `owner` that the hub read and dropped unrelayed (a discard period's).
    void charge(ShareOwner owner, std::size_t bytes);
    // Seconds until `owner` is out of debt (0: it is, or bytes are not limited): how long a
    // sender refused for its bytes waits before its next post is taken.
    double secondsUntilRepaid(ShareOwner owner);
    // Whether the hub answers one more of `owner`'s refused commands itself this second: as
    // many as the user's command share. Past it, the connection gets a discard period, during
    // which its own center answers its commands, so that a flood costs the hub no more than it.
    bool answersRefusal(ShareOwner owner);

private:
    struct Window
    {
        std::int64_t second = -1;
        unsigned commands = 0;
        unsigned posts = 0;
        unsigned refusalsAnswered = 0;
        // Bytes the user may still post: up to a second's share, below 0 while in debt;
        // refilled at the share's rate from `filled` on.
        double bytes = 0;
        double filled = -1;
        // The owner's part of a share, when it was last counted.
        std::size_t parts = 1;
    };

    // Takes `bytes` from the user's share, down to mDeepestDebt at most.
    void take(Window& window, std::size_t bytes) const;

    unsigned mCommandsPerSecond;
    unsigned mPostsPerSecond;
    std::size_t mBytesPerSecond;
    const QuenraDevice::SteadyClock& mClock;
    // A sender that keeps sending while refused stays refused, but waits at most this long once
    // it stops: the largest packet and a discard period's worth of its share.
    double mDeepestDebt;
    Window& windowOf(ShareOwner owner);
    // Bytes a second of an owner holding one of `parts` parts of a share.
    double rateOf(std::size_t parts) const { return static_cast<double>(mBytesPerSecond) / parts; }
    // A count a second of such an owner: never below 1, so that each part may still post.
    static unsigned PartOf(unsigned perSecond, std::size_t parts);

    std::function<std::size_t(ShareOwner)> mPartsOf;

    std::unordered_map<ShareOwner, Window> mWindows;
};
