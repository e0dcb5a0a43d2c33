#pragma once

// The storage of a connection's last large post handed on as it arrived, kept for its next one.
// Fresh storage costs the kernel a fault and a zeroed page for every page of it, on the path
// between the sender's bytes and its readers: for a post of megabytes that was more than the
// time saved by passing it on as it comes. The receive buffer keeps its storage for the same
// reason, and gives it back the same way once the connection has had no large post for a while.

#include "QuenraDevice/SteadyClock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

class WarmStorage
{
public:
    // Kept this long after the last post that used it.
    static constexpr std::chrono::seconds kIdle{1};

    // Storage for `size` bytes: the kept block when nothing else holds it any more (its last
    // post's readers have all been sent their bytes) and `size` fills at least seven eighths of
    // it, so that a reader holding the post never holds much more memory than the post; else
    // a new block, kept in its place.
    std::shared_ptr<std::uint8_t> take(std::size_t size, QuenraDevice::SteadyClock::TimePoint now);
    // Lets the kept block go once no post has taken it for kIdle; true when nothing is kept.
    bool trimIfIdle(QuenraDevice::SteadyClock::TimePoint now);
    void release() { mBlock.reset(); }
    bool holds() const { return mBlock != nullptr; }

private:
    std::shared_ptr<std::uint8_t> mBlock;
    std::size_t mSize = 0;
    QuenraDevice::SteadyClock::TimePoint mLastTaken{};
};
