#include "OutputQueue.h"

#include <algorithm>
#include <cstring>

namespace Networking {

namespace {

constexpr std::size_t kChunkSize = 16 * 1024;
// Writes up to this size share a chunk; larger ones get storage of their own.
constexpr std::size_t kSmallWrite = 4 * 1024;
// Shared bytes up to this size are copied beside their header instead: one part of a
// vectored write fewer costs more than copying them.
constexpr std::size_t kCopiedShare = 1024;

} // namespace

void OutputQueue::copy(const void* data, std::size_t length)
{
    if (length == 0)
        return;
    if (length > kSmallWrite) {
        std::shared_ptr<std::uint8_t> own(new std::uint8_t[length], std::default_delete<std::uint8_t[]>());
        std::memcpy(own.get(), data, length);
        append(std::move(own), length, false);
        return;
    }
    // A chunk only this queue holds again has nothing left to send: it is filled anew.
    if (mChunk && mChunk.use_count() == 1)
        mChunkUsed = 0;
    if (!mChunk || kChunkSize - mChunkUsed < length) {
        mChunk.reset(new std::uint8_t[kChunkSize], std::default_delete<std::uint8_t[]>());
        mChunkUsed = 0;
    }
    std::uint8_t* at = mChunk.get() + mChunkUsed;
    std::memcpy(at, data, length);
    mChunkUsed += length;
    append(SharedBytes(mChunk, at), length, true);
}

void OutputQueue::Push(std::deque<Range>& ranges, SharedBytes bytes, std::size_t length)
{
    // Side by side with the last range: one range grows, one part of a vectored write.
    if (!ranges.empty()) {
        Range& last = ranges.back();
        const bool sameOwner = !last.bytes.owner_before(bytes) && !bytes.owner_before(last.bytes);
        if (sameOwner && last.bytes.get() + last.offset + last.length == bytes.get()) {
            last.length += length;
            return;
        }
    }
    ranges.push_back(Range{std::move(bytes), 0, length});
}

void OutputQueue::append(SharedBytes bytes, std::size_t length, bool mayJoin)
{
    std::deque<Range>* ranges = &mOwn;
    std::size_t* pending = &mOwnPending;
    if (mWritingOthers && mWritingBehind) {
        ranges = &mBehind;
        pending = &mBehindPending;
        mBehindPackets.back() += length;
    } else if (mWritingOthers) {
        ranges = &mOthers;
        pending = &mOthersPending;
        mOthersPackets.back() += length;
    }
    *pending += length;
    if (mayJoin)
        Push(*ranges, std::move(bytes), length);
    else
        ranges->push_back(Range{std::move(bytes), 0, length});
}

void OutputQueue::share(SharedBytes bytes, std::size_t length)
{
    if (length <= kCopiedShare) {
        copy(bytes.get(), length);
        return;
    }
    append(std::move(bytes), length, false);
}

void OutputQueue::beginOthers()
{
    mWritingOthers = true;
    mWritingBehind = mOpen;
    (mWritingBehind ? mBehindPackets : mOthersPackets).push_back(0);
}

void OutputQueue::endOthers()
{
    if (!mWritingOthers)
        return;
    mWritingOthers = false;
    // A packet that wrote nothing is none (the one just opened stays, as it is still coming).
    std::deque<std::size_t>& packets = mWritingBehind ? mBehindPackets : mOthersPackets;
    const bool openedHere = mOpen && !mWritingBehind;
    if (!packets.empty() && packets.back() == 0 && !openedHere)
        packets.pop_back();
}

void OutputQueue::openPacket()
{
    if (!mWritingOthers || mOpen)
        return;
    mOpen = true;
}

void OutputQueue::extendPacket(SharedBytes bytes, std::size_t length)
{
    if (!mOpen || length == 0)
        return;
    mOthersPending += length;
    mOthersPackets.back() += length;
    Push(mOthers, std::move(bytes), length);
}

void OutputQueue::closePacket()
{
    if (!mOpen)
        return;
    mOpen = false;
    // The open packet, sent as far as it had come, is done with.
    if (mOthersPackets.size() == 1 && mOthersPackets.front() == 0) {
        mOthersPackets.pop_front();
        mFrontBegun = false;
    }
    followOpenPacket();
}

void OutputQueue::followOpenPacket()
{
    mOthersPending += mBehindPending;
    mBehindPending = 0;
    for (Range& range : mBehind)
        mOthers.push_back(std::move(range));
    mBehind.clear();
    for (std::size_t packet : mBehindPackets)
        mOthersPackets.push_back(packet);
    mBehindPackets.clear();
}

bool OutputQueue::withdrawOpenPacket()
{
    if (!mOpen || openPacketBegun())
        return false;
    // The open packet is the second lane's last: its bytes are the last queued there.
    std::size_t left = mOthersPackets.back();
    mOthersPending -= left;
    while (left > 0) {
        Range& last = mOthers.back();
        if (last.length > left) {
            last.length -= left;
            break;
        }
        left -= last.length;
        mOthers.pop_back();
    }
    mOthersPackets.pop_back();
    mOpen = false;
    followOpenPacket();
    return true;
}

std::size_t OutputQueue::sendable() const
{
    if (mFrontBegun)
        return mOthersPackets.front();
    return mOwnPending + mOthersPending;
}

int OutputQueue::gather(iovec* parts, int count) const
{
    int filled = 0;
    const auto add = [&](const std::deque<Range>& ranges, std::size_t limit) {
        for (auto it = ranges.begin(); it != ranges.end() && filled < count && limit > 0; ++it, ++filled) {
            const std::size_t length = std::min(it->length, limit);
            parts[filled].iov_base = const_cast<std::uint8_t*>(it->bytes.get() + it->offset);
            parts[filled].iov_len = length;
            limit -= length;
        }
    };
    // A begun packet of the second lane ends before anything else is sent; else the own lane
    // goes first, and the second lane's packets follow it.
    if (mFrontBegun) {
        add(mOthers, mOthersPackets.front());
        return filled;
    }
    add(mOwn, mOwnPending);
    add(mOthers, mOthersPending);
    return filled;
}

void OutputQueue::Consume(std::deque<Range>& ranges, std::size_t sent)
{
    while (sent > 0) {
        Range& front = ranges.front();
        if (sent < front.length) {
            front.offset += sent;
            front.length -= sent;
            return;
        }
        sent -= front.length;
        ranges.pop_front();
    }
}

void OutputQueue::consume(std::size_t sent)
{
    sent = std::min(sent, sendable());
    mSent += sent;
    if (!mFrontBegun) {
        const std::size_t own = std::min(sent, mOwnPending);
        Consume(mOwn, own);
        mOwnPending -= own;
        sent -= own;
    }
    while (sent > 0) {
        std::size_t& front = mOthersPackets.front();
        const std::size_t taken = std::min(sent, front);
        Consume(mOthers, taken);
        mOthersPending -= taken;
        front -= taken;
        sent -= taken;
        mFrontBegun = true;
        // The open packet stays, begun, until it is closed.
        if (front == 0 && !(mOpen && mOthersPackets.size() == 1)) {
            mOthersPackets.pop_front();
            mFrontBegun = false;
        }
    }
}

void OutputQueue::clear()
{
    mOwn.clear();
    mOwnPending = 0;
    mOthers.clear();
    mOthersPackets.clear();
    mOthersPending = 0;
    mFrontBegun = false;
    mBehind.clear();
    mBehindPackets.clear();
    mBehindPending = 0;
    mOpen = false;
    mWritingOthers = false;
    mWritingBehind = false;
    mChunk.reset();
    mChunkUsed = 0;
}

} // namespace Networking
