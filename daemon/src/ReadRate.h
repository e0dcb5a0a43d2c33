#pragma once

// How fast a reader takes what the hub sends it: the bytes it made room for over the time
// bytes waited for it in a full buffer (Networking::Socket::pace), over about the last
// kWindowSeconds of such waiting. A reader that takes everything as it comes shows the
// pace of the hand-over, however briefly it waited; one that never had to be waited for
// shows none.

#include <cstddef>

class ReadRate
{
public:
    // Past this many seconds of waiting, older ones count for less.
    static constexpr double kWindowSeconds = 10.0;

    // Looks at the reader's pace so far: `taken`, every byte it made room for; `waited`, every
    // second bytes waited for it.
    void see(std::size_t taken, double waited)
    {
        Add(taken - mTaken, waited - mWaited, mBytes, mSeconds);
        mTaken = taken;
        mWaited = waited;
    }
    // Bytes a second, with the pace so far (as see() takes it) counted in; 0 while it has not yet
    // had to be waited for.
    double bytesPerSecond(std::size_t taken, double waited) const
    {
        double bytes = mBytes;
        double seconds = mSeconds;
        Add(taken - mTaken, waited - mWaited, bytes, seconds);
        if (seconds > 0)
            return bytes / seconds;
        // Bytes taken the moment room was made, with no wait the clock could tell: as fast as
        // anything can be.
        return bytes > 0 ? kUnmeasurable : 0;
    }

private:
    static constexpr double kUnmeasurable = 1e12;
    static void Add(std::size_t taken, double waited, double& bytes, double& seconds)
    {
        // The socket's counts only grow; a wrapped difference is no pace.
        if (waited < 0 || taken > (std::size_t(1) << 62))
            return;
        bytes += static_cast<double>(taken);
        seconds += waited;
        if (seconds > kWindowSeconds) {
            bytes *= kWindowSeconds / seconds;
            seconds = kWindowSeconds;
        }
    }

    std::size_t mTaken = 0;
    double mWaited = 0;
    double mBytes = 0;
    double mSeconds = 0;
};
