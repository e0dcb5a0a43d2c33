#pragma once

// What a socket has yet to send, as a list of byte ranges sent with vectored writes: small
// writes (headers) are copied into a shared chunk, side by side; bytes handed over as
// SharedBytes (a relayed payload) are queued by reference, so that many connections send
// one payload without a copy each.
//
// One packet may be open: its bytes are queued as they come (a large post handed on while its
// sender still sends it), and whatever is written meanwhile waits behind it, so that the bytes
// of two packets never interleave.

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

    // Opens a packet: from here, copy() and share() queue behind it until closePacket().
    void openPacket() { mOpen = true; }
    // More bytes of the open packet, sent as soon as the kernel takes them.
    void extendPacket(SharedBytes bytes, std::size_t length);
    // The open packet is whole: what was written behind it follows it.
    void closePacket();
    bool packetOpen() const { return mOpen; }

    // Fills at most `count` entries of `parts` with the bytes to send next; answers how many.
    int gather(iovec* parts, int count) const;
    // `sent` bytes of the front left.
    void consume(std::size_t sent);

    // Every byte queued, those behind an open packet too.
    std::size_t pending() const { return mPending + mBehindPending; }
    // The bytes that may be sent now (none of those behind an open packet).
    std::size_t sendable() const { return mPending; }
    bool empty() const { return pending() == 0; }
    void clear();

private:
    struct Range
    {
        SharedBytes bytes; // the first byte of the range; keeps its storage alive
        std::size_t offset;
        std::size_t length;
    };
    // Appends to `ranges`, growing its last range when `at` follows it in the same chunk.
    void push(std::deque<Range>& ranges, SharedBytes bytes, std::size_t length);

    std::deque<Range> mRanges;
    std::size_t mPending = 0;
    // Written while a packet is open: sent once it is closed.
    std::deque<Range> mBehind;
    std::size_t mBehindPending = 0;
    bool mOpen = false;
    // The chunk small writes are copied into, and how much of it is taken.
    std::shared_ptr<std::uint8_t> mChunk;
    std::size_t mChunkUsed = 0;
};

} // namespace Networking
