#pragma once

// What one user may post through the hub each second, over all of that user's connections:
// many connections each under their own limit must not add up to more than one user's
// share (see HubOptions). Counted on the hub's own steady clock: a sender's timestamps
// decide nothing here.

#include "HubOptions.h"
#include "RelayAudience.h"

#include <cstddef>
#include <cstdint>
#include <unordered_map>

class UserShares
{
public:
    explicit UserShares(const HubOptions& options);

    // Counts a post of `owner` (`command`: a command post) of `bytes`; the setting whose limit it
    // passes, or null when it is within its user's share. A refused post is not counted.
    const char* count(RelayAudience::Owner owner, bool command, std::size_t bytes);
    // Whether the hub answers one more of `owner`'s refused commands itself this second: as
    // many as the user's command share. Past it, the connection gets a discard period, during
    // which its own center answers its commands, so that a flood costs the hub no more than it.
    bool answersRefusal(RelayAudience::Owner owner);

private:
    struct Window
    {
        std::int64_t second = -1;
        unsigned commands = 0;
        unsigned posts = 0;
        std::size_t bytes = 0;
        unsigned refusalsAnswered = 0;
    };

    unsigned mCommandsPerSecond;
    unsigned mPostsPerSecond;
    std::size_t mBytesPerSecond;
    Window& windowOf(RelayAudience::Owner owner);

    std::unordered_map<RelayAudience::Owner, Window> mWindows;
};
