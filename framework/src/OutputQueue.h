#pragma once

// What a socket has yet to send, as a list of byte ranges sent with vectored writes: small
// writes (headers) are copied into a shared chunk, side by side; bytes handed over as
// SharedBytes (a relayed payload) are queued by reference, so that many connections send
// one payload without a copy each.
//
// Two lanes. What a connection writes by default is its own lane: sent first, in order.
// Packets written between beginOthers() and endOthers() go to the second lane (posts the
// peer did not ask for and that are not its own), which is sent only where the own lane is
// empty; the own lane passes a second-lane packet that has not begun, never one that has
// (the bytes of two packets never interleave). Writes come as whole packets between two
// sends, so the own lane always ends at a packet's end.
//
// One second-lane packet may be open: its bytes are queued as they come (a large post handed
// on while its sender still sends it), and the second-lane packets written meanwhile wait
// behind it.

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

    // The writes until endOthers() are one packet of the second lane.
    void beginOthers();
    void endOthers();

    // Opens the second-lane packet being written (inside beginOthers()): from here, the
    // second lane's other packets queue behind it until closePacket().
    void openPacket();
    // More bytes of the open packet, sent as soon as the kernel takes them.
    void extendPacket(SharedBytes bytes, std::size_t length);
    // The open packet is whole: what was written behind it follows it.
    void closePacket();
    bool packetOpen() const { return mOpen; }
    // Whether the open packet's first byte has been sent.
    bool openPacketBegun() const { return mOpen && mOthersPackets.size() == 1 && mFrontBegun; }
    // Takes the open packet back out, unbegun; false (and nothing changes) once it has begun.
    bool withdrawOpenPacket();

    // Fills at most `count` entries of `parts` with the bytes to send next; answers how many.
    int gather(iovec* parts, int count) const;
    // `sent` bytes of what gather() gave left.
    void consume(std::size_t sent);

    // Every byte queued, those behind an open packet too.
    std::size_t pending() const { return mOwnPending + mOthersPending + mBehindPending; }
    // The bytes that may be sent now.
    std::size_t sendable() const;
    bool empty() const { return pending() == 0; }
    // Bytes of the own lane still to send.
    std::size_t ownPending() const { return mOwnPending; }
    // Every byte sent so far.
    std::size_t sent() const { return mSent; }
    void clear();

private:
    struct Range
    {
        SharedBytes bytes; // the first byte of the range; keeps its storage alive
        std::size_t offset;
        std::size_t length;
    };
    // Appends to `ranges`, growing its last range when `at` follows it in the same chunk.
    static void Push(std::deque<Range>& ranges, SharedBytes bytes, std::size_t length);
    // Queues bytes on the lane being written.
    void append(SharedBytes bytes, std::size_t length, bool mayJoin);
    // What was written behind the open packet, no longer open, follows it.
    void followOpenPacket();
    // Takes `sent` bytes off the front of `ranges`.
    static void Consume(std::deque<Range>& ranges, std::size_t sent);

    std::deque<Range> mOwn;
    std::size_t mOwnPending = 0;
    // The second lane, and how many bytes of each of its packets are still queued.
    std::deque<Range> mOthers;
    std::deque<std::size_t> mOthersPackets;
    std::size_t mOthersPending = 0;
    bool mFrontBegun = false; // the second lane's first packet has had bytes sent
    // Second-lane packets written while one is open: they follow it once it is closed.
    std::deque<Range> mBehind;
    std::deque<std::size_t> mBehindPackets;
    std::size_t mBehindPending = 0;
    bool mOpen = false;
    std::size_t mSent = 0;
    bool mWritingOthers = false;
    bool mWritingBehind = false; // the packet being written follows the open one
    // The chunk small writes are copied into, and how much of it is taken.
    std::shared_ptr<std::uint8_t> mChunk;
    std::size_t mChunkUsed = 0;
};

} // namespace Networking
