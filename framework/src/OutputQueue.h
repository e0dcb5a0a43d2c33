#pragma once

// What a socket has yet to send, as a list of byte ranges sent with vectored writes: small
// writes (headers) are copied into a shared chunk, side by side; bytes handed over as
// SharedBytes (a relayed payload) are queued by reference, so that many connections send
// one payload without a copy each.

#include "QuenraDevice/Networking/SocketData.h"

#include <sys/uio.h>

#include <cstddef>
#include <deque>

namespace Networking {

class OutputQueue
{
public:
    // Copies `length` bytes.
    void copy(const void* data, std::size_t length);
    // Queues `length` bytes at `bytes` without copying them.
    void share(SharedBytes bytes, std::size_t length);

    // Fills at most `count` entries of `parts` with the bytes to send next; answers how many.
    int gather(iovec* parts, int count) const;
    // `sent` bytes of the front left.
    void consume(std::size_t sent);

    std::size_t pending() const { return mPending; }
    bool empty() const { return mPending == 0; }
    void clear();

private:
    struct Range
    {
        SharedBytes bytes; // the first byte of the range; keeps its storage alive
        std::size_t offset;
        std::size_t length;
    };
    std::deque<Range> mRanges;
    std::size_t mPending = 0;
    // The chunk small writes are copied into, and how much of it is taken.
    std::shared_ptr<std::uint8_t> mChunk;
    std::size_t mChunkUsed = 0;
};

} // namespace Networking
