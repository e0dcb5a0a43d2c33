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
        share(std::move(own), length);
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
    if (mOpen) {
        mBehindPending += length;
        push(mBehind, SharedBytes(mChunk, at), length);
    } else {
        mPending += length;
        push(mRanges, SharedBytes(mChunk, at), length);
    }
}

void OutputQueue::push(std::deque<Range>& ranges, SharedBytes bytes, std::size_t length)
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

void OutputQueue::share(SharedBytes bytes, std::size_t length)
{
    if (length <= kCopiedShare) {
        copy(bytes.get(), length);
        return;
    }
    if (mOpen) {
        mBehindPending += length;
        mBehind.push_back(Range{std::move(bytes), 0, length});
        return;
    }
    mPending += length;
    mRanges.push_back(Range{std::move(bytes), 0, length});
}

void OutputQueue::extendPacket(SharedBytes bytes, std::size_t length)
{
    if (!mOpen || length == 0)
        return;
    mPending += length;
    push(mRanges, std::move(bytes), length);
}

void OutputQueue::closePacket()
{
    if (!mOpen)
        return;
    mOpen = false;
    mPending += mBehindPending;
    mBehindPending = 0;
    for (Range& range : mBehind)
        mRanges.push_back(std::move(range));
    mBehind.clear();
}

int OutputQueue::gather(iovec* parts, int count) const
{
    int filled = 0;
    for (auto it = mRanges.begin(); it != mRanges.end() && filled < count; ++it, ++filled) {
        parts[filled].iov_base = const_cast<std::uint8_t*>(it->bytes.get() + it->offset);
        parts[filled].iov_len = it->length;
    }
    return filled;
}

void OutputQueue::consume(std::size_t sent)
{
    sent = std::min(sent, mPending);
    mPending -= sent;
    while (sent > 0) {
        Range& front = mRanges.front();
        if (sent < front.length) {
            front.offset += sent;
            front.length -= sent;
            return;
        }
        sent -= front.length;
        mRanges.pop_front();
    }
}

void OutputQueue::clear()
{
    mRanges.clear();
    mPending = 0;
    mBehind.clear();
    mBehindPending = 0;
    mOpen = false;
    mChunk.reset();
    mChunkUsed = 0;
}

} // namespace Networking
