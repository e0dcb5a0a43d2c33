#pragma once

// How a reader keeps up with what the hub queues for it: the bytes pending when it was last
// seen taking any (or with none waiting), and what still waited once the hub last sent what it
// had queued. Bytes pending are the connection's; times are steady seconds.

#include <algorithm>
#include <cstddef>

class ReaderProgress
{
public:
    // How long a reader with bytes waiting may go without taking any before it counts as
    // having stopped reading.
    static constexpr double kStallSeconds = 1.0;

    // Looks at the reader at `now` with `pending` bytes waiting: none waiting, or fewer than at
    // the mark, is progress.
    void see(std::size_t pending, double now)
    {
        if (pending == 0 || pending < mMark || mSeen < 0) {
            mSeen = now;
            mMark = pending;
        }
    }
    // Whether, with `pending` bytes waiting at `now`, nothing has moved for kStallSeconds
    // since progress was last seen.
    bool stalled(std::size_t pending, double now) const
    {
        return pending != 0 && pending >= mMark && mSeen >= 0 && now - mSeen >= kStallSeconds;
    }
    // A post was just queued: what is pending now is the mark progress is seen against.
    void queued(std::size_t pending) { mMark = pending; }
    // The hub just sent what it had queued; `pending` still waits.
    void sent(std::size_t pending) { mBacklog = pending; }
    // What was still waiting once the hub last sent, and waits still: a post queued since is
    // not backlog, however large.
    std::size_t backlog(std::size_t pending) const { return std::min(mBacklog, pending); }

private:
    std::size_t mMark = 0;
    double mSeen = -1; // never looked at
    std::size_t mBacklog = 0;
};
