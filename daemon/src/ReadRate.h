#pragma once

// How fast a reader takes what the hub sends it: the bytes it took over the time it had bytes
// waiting (a reader with nothing waiting shows no rate, however long it is idle), over about
// the last kWindowSeconds. Times are steady seconds.

#include <cstddef>

class ReadRate
{
public:
    // Past this many seconds of waiting, older ones count for less.
    static constexpr double kWindowSeconds = 10.0;

    // Looks at the reader at `now`: `sent`, every byte it was sent so far; `pending`, what waits.
    void see(std::size_t sent, std::size_t pending, double now)
    {
        // Only while bytes waited at both looks: one that has emptied its queue meanwhile may
        // have done so at once and then been idle, which says nothing of its pace.
        if (mSeen >= 0 && mPending != 0 && pending != 0 && now > mSeen && sent >= mSent) {
            mBytes += static_cast<double>(sent - mSent);
            mSeconds += now - mSeen;
            if (mSeconds > kWindowSeconds) {
                mBytes *= kWindowSeconds / mSeconds;
                mSeconds = kWindowSeconds;
            }
        }
        mSent = sent;
        mPending = pending;
        mSeen = now;
    }
    // Bytes a second; 0 while it has not yet had to be waited for.
    double bytesPerSecond() const { return mSeconds > 0 ? mBytes / mSeconds : 0; }

private:
    std::size_t mSent = 0;
    std::size_t mPending = 0;
    double mSeen = -1; // never looked at
    double mBytes = 0;
    double mSeconds = 0;
};
