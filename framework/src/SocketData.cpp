#include "QuenraDevice/Networking/SocketData.h"

#include "QuenraDevice/SteadyClock.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace Networking {

namespace {

// Storage a buffer keeps for its next bytes once drained; anything larger is given back
// once the connection is idle.
constexpr std::size_t kKeptCapacity = 64 * 1024;
// The smallest storage made: most reads and packets fit.
constexpr std::size_t kMinimumBlock = 16 * 1024;
// How long large storage is kept after the last large packet, for the next one.
constexpr std::chrono::milliseconds kIdle{1000};
// Room a large expected packet's storage keeps past its end: a socket's read asks for a few
// KiB, or one byte more than the kernel holds, so the read that brings a packet's last bytes
// asks past them; without this room it would move the whole packet to storage half again as
// large.
constexpr std::size_t kReadPastPacket = 64 * 1024;

// The storage an expected packet of `count` bytes ends in. A small packet's storage simply
// grows if a read asks past it: moving it costs little. A large one's room past it is at most
// an eighth of it, since every queued copy of its payload holds the storage, and at least
// 8 KiB: more than a read asks past a packet that nothing follows yet.
std::size_t RoomFor(std::size_t count)
{
    return count > kKeptCapacity ? count + std::min(kReadPastPacket, count / 8) : count;
}

// Frees a block; one whose bytes went to a grown block has nothing left to free.
struct Free
{
    bool owned = true;
    void operator()(std::uint8_t* bytes) const
    {
        if (owned)
            std::free(bytes);
    }
};

std::chrono::steady_clock::time_point SteadyNow()
{
    return QuenraDevice::SteadyClock::Real().now();
}

std::atomic<SocketData::Clock> gClock{&SteadyNow};

std::chrono::steady_clock::time_point Now()
{
    return gClock.load()();
}

// Storage of at least this size is mapped by itself, in the system's large pages where it
// can: a packet of megabytes read into fresh small pages costs a fault per 4 KiB (tens of
// microseconds each on a virtual machine), more than reading it; in 2 MiB pages, a few.
constexpr std::size_t kMappedBlock = 4 * 1024 * 1024;
constexpr std::size_t kLargePage = 2 * 1024 * 1024;
// Pages made ahead of a read into mapped storage, at most: what a socket reads in a turn.
constexpr std::size_t kPopulated = 1024 * 1024;

// Unmaps a mapped block; one whose pages went to a grown block has nothing left to unmap.
// It also keeps what the block's pages cost: how far large pages were offered, and how far it
// was written.
struct Unmap
{
    std::size_t length = 0;
    std::size_t offered = 0; // large pages offered up to here (a multiple of kLargePage)
    std::size_t taken = 0;   // pages taken up to here
    void operator()(std::uint8_t* bytes) const
    {
        if (length != 0)
            ::munmap(bytes, length);
    }
};

std::size_t PageRounded(std::size_t size)
{
    const std::size_t page = 4096;
    return (size + page - 1) / page * page;
}

std::size_t LargePageRounded(std::size_t size)
{
    return (size + kLargePage - 1) / kLargePage * kLargePage;
}

// A mapping of `size` bytes starting on a large page's boundary, so that all but its last
// partial large page can be large pages. None is taken before Arriving offers it: a large page
// is taken whole at its first byte, and a peer that announces megabytes and sends a few bytes
// must cost a few pages, not 2 MiB.
std::shared_ptr<std::uint8_t> NewMappedBlock(std::size_t size)
{
    const std::size_t length = PageRounded(size);
    void* area =
        ::mmap(nullptr, length + kLargePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED)
        throw std::bad_alloc();
    auto* start = static_cast<std::uint8_t*>(area);
    auto* aligned = reinterpret_cast<std::uint8_t*>(
        (reinterpret_cast<std::uintptr_t>(start) + kLargePage - 1) / kLargePage * kLargePage);
    if (aligned > start)
        ::munmap(start, static_cast<std::size_t>(aligned - start));
    const std::size_t tail = kLargePage - static_cast<std::size_t>(aligned - start);
    if (tail > 0)
        ::munmap(aligned + length, tail);
    (void)::madvise(aligned, length, MADV_NOHUGEPAGE); // also where every mapping may take them
    return std::shared_ptr<std::uint8_t>(aligned, Unmap{length});
}

std::shared_ptr<std::uint8_t> NewBlock(std::size_t size)
{
    if (size >= kMappedBlock)
        return NewMappedBlock(size);
    auto* bytes = static_cast<std::uint8_t*>(std::malloc(size));
    if (!bytes)
        throw std::bad_alloc();
    return std::shared_ptr<std::uint8_t>(bytes, Free());
}

// Grows `block`, which nobody else holds, to `size` with its first bytes kept: the allocator
// extends it where it lies or, for a large block, moves its pages rather than its bytes.
// False (the block unchanged) when it cannot.
bool Grow(std::shared_ptr<std::uint8_t>& block, std::size_t size)
{
    if (Unmap* mapped = std::get_deleter<Unmap>(block)) {
        // Large pages offered on part of it split the mapping in two, and mremap moves one
        // mapping only: one advice over the whole block joins them again (pages already large
        // stay so), and the offer is made again where the block lands.
        const bool split = mapped->offered != 0 && mapped->offered < mapped->length;
        if (split)
            (void)::madvise(block.get(), mapped->length, MADV_NOHUGEPAGE);
        void* moved = ::mremap(block.get(), mapped->length, PageRounded(size), MREMAP_MAYMOVE);
        if (moved == MAP_FAILED) {
            if (split)
                (void)::madvise(block.get(), mapped->offered, MADV_HUGEPAGE);
            return false;
        }
        const Unmap grown{PageRounded(size), mapped->offered, mapped->taken};
        mapped->length = 0; // its pages are the grown block's now
        auto* bytes = static_cast<std::uint8_t*>(moved);
        // The grown part would take the flags of the block's last pages: none is offered yet.
        if (grown.offered != 0)
            (void)::madvise(bytes, grown.offered, MADV_HUGEPAGE);
        if (grown.length > grown.offered)
            (void)::madvise(bytes + grown.offered, grown.length - grown.offered, MADV_NOHUGEPAGE);
        block = std::shared_ptr<std::uint8_t>(bytes, grown);
        return true;
    }
    Free* owner = std::get_deleter<Free>(block);
    // Storage that becomes large is mapped anew rather than grown by the allocator.
    if (!owner || !owner->owned || size >= kMappedBlock)
        return false;
    auto* grown = static_cast<std::uint8_t*>(std::realloc(block.get(), size));
    if (!grown)
        return false;
    owner->owned = false; // its bytes are the grown block's now
    block = std::shared_ptr<std::uint8_t>(grown, Free());
    return true;
}

} // namespace

void SocketData::release()
{
    mBlock.reset();
    mCapacity = 0;
    mStart = 0;
    mEnd = 0;
    mExpected = 0;
    mEarned = 0;
    mArriving = 0;
}

void SocketData::reserveMore(std::size_t count)
{
    const std::size_t unread = length();
    const std::size_t need = unread + count;
    if (!shared() && need <= mCapacity) {
        // Room enough once the consumed front is reclaimed, and nobody else reads it: the
        // storage is reused (a large one too, for the next large packet).
        std::memmove(mBlock.get(), mBlock.get() + mStart, unread);
    } else {
        // Grown by half again so that bytes that come in pieces are moved a bounded number
        // of times. An expected packet's storage doubles as its bytes come, up to its size and
        // room: what a header announces is never taken before the bytes are there, and the
        // packet still ends in one block that its relay shares. Storage as large as the last
        // one made here was earned by bytes that came: a connection that carries large
        // packets while its last one is still being sent gets it at once.
        // A packet of megabytes is mapped at its size and room at once: a mapping takes no page
        // before its bytes are written, so it costs no more than growing, and growing it would
        // move it (pages offered large as bytes came split the mapping, which mremap cannot
        // move whole: every byte read so far would be copied, for each doubling).
        const std::size_t room = RoomFor(mExpected);
        const std::size_t size = need > room ? std::max({need + need / 2, kMinimumBlock, unread * 2})
                                 : room >= kMappedBlock
                                     ? room
                                     : std::min(std::max({need * 2, kMinimumBlock, mEarned}), room);
        if (mBlock && !shared()) {
            std::memmove(mBlock.get(), mBlock.get() + mStart, unread);
            mStart = 0;
        }
        if (!mBlock || shared() || !Grow(mBlock, size)) {
            std::shared_ptr<std::uint8_t> block = NewBlock(size);
            if (unread > 0)
                std::memcpy(block.get(), mBlock.get() + mStart, unread);
            mBlock = std::move(block);
        }
        mCapacity = size;
        if (size > kKeptCapacity)
            mEarned = size;
    }
    mStart = 0;
    mEnd = unread;
    if (mCapacity > kKeptCapacity)
        mLastLarge = Now();
}

std::uint8_t* SocketData::prepare(std::size_t count)
{
    if (empty()) {
        if (mCapacity > kKeptCapacity && Now() - mLastLarge >= kIdle)
            release(); // a burst is long over: its storage goes back
        else if (!shared())
            mStart = mEnd = 0;
    }
    if (mCapacity - mEnd < count)
        reserveMore(count);
    if (mCapacity >= kMappedBlock)
        Arriving(mBlock, mEnd, mArriving);
    return mBlock.get() + mEnd;
}

void SocketData::commit(std::size_t count)
{
    mEnd += std::min(count, mCapacity - mEnd);
    mArriving -= std::min(mArriving, count);
    if (mCapacity >= kMappedBlock)
        Written(mBlock, mEnd);
}

std::size_t SocketData::storageTaken() const
{
    return empty() ? 0 : Taken(mBlock, mCapacity);
}

void SocketData::Arriving(const std::shared_ptr<std::uint8_t>& block, std::size_t at, std::size_t known)
{
    Unmap* mapped = std::get_deleter<Unmap>(block);
    if (!mapped || mapped->length == 0)
        return;
    // Only large pages the arrived bytes fill whole: one that a byte still to come would end
    // stays in small pages.
    const std::size_t end = std::min(mapped->length, at + known) / kLargePage * kLargePage;
    if (end > mapped->offered) {
        (void)::madvise(block.get() + mapped->offered, end - mapped->offered, MADV_HUGEPAGE);
        mapped->offered = end;
    }
    // The pages the next read writes arrived bytes to are made in one call rather than one
    // fault each (a fault costs more than the page's bytes on a virtual machine); they are
    // taken from here on.
    const std::size_t filled = PageRounded(std::min({mapped->length, at + known, at + kPopulated}));
    if (filled <= mapped->taken)
        return;
    (void)::madvise(block.get() + mapped->taken, filled - mapped->taken, MADV_POPULATE_WRITE);
    Written(block, filled);
}

void SocketData::Written(const std::shared_ptr<std::uint8_t>& block, std::size_t end)
{
    Unmap* mapped = std::get_deleter<Unmap>(block);
    if (!mapped || mapped->length == 0)
        return;
    // A byte in an offered large page may have taken the whole of it.
    const std::size_t pages = end <= mapped->offered ? LargePageRounded(end) : PageRounded(end);
    mapped->taken = std::max(mapped->taken, std::min(pages, mapped->length));
}

std::size_t SocketData::Taken(const std::shared_ptr<std::uint8_t>& block, std::size_t size)
{
    const Unmap* mapped = std::get_deleter<Unmap>(block);
    return mapped && mapped->length != 0 ? mapped->taken : size;
}

void SocketData::append(const void* bytes, std::size_t count)
{
    if (count == 0)
        return;
    std::memcpy(prepare(count), bytes, count);
    commit(count);
}

void SocketData::expect(std::size_t count)
{
    if (count > kKeptCapacity)
        mLastLarge = Now();
    mExpected = count > length() ? count : 0;
}

void SocketData::takeAll(SocketData& other)
{
    if (other.empty()) {
        // Nothing to take: this buffer keeps its storage (a large one stays for the next
        // large packet instead of going back with the other's).
        other.clear();
        return;
    }
    if (empty() && (shared() || mCapacity < other.length())) {
        std::swap(mBlock, other.mBlock);
        std::swap(mCapacity, other.mCapacity);
        std::swap(mStart, other.mStart);
        std::swap(mEnd, other.mEnd);
        std::swap(mLastLarge, other.mLastLarge);
    } else {
        append(other.readOnlyBytes(), other.length());
    }
    other.clear();
}

void SocketData::removeFirstBytes(std::size_t count)
{
    mStart += std::min(count, length());
    mExpected = 0; // the front packet is gone: the next one's length is not known yet
    if (empty() && !shared())
        mStart = mEnd = 0;
}

SharedBytes SocketData::takeFirstBytes(std::size_t count)
{
    count = std::min(count, length());
    SharedBytes bytes;
    // An expected packet's room past its end is at most an eighth of it (RoomFor).
    if (FillsStorage(count, mCapacity)) {
        // The bytes are nearly all of the storage: they keep it, and the buffer moves on. Any
        // others are copied out, so that what a reader's queue counts is what it holds: a
        // stalled reader's queue of such bytes would otherwise hold storage up to twice its size.
        bytes = SharedBytes(mBlock, mBlock.get() + mStart);
    } else {
        std::shared_ptr<std::uint8_t> copy = NewBlock(std::max<std::size_t>(count, 1));
        std::memcpy(copy.get(), readOnlyBytes(), count);
        bytes = std::move(copy);
    }
    removeFirstBytes(count);
    return bytes;
}

void SocketData::clear()
{
    if (mCapacity > kKeptCapacity || shared())
        release();
    else
        mStart = mEnd = mExpected = 0;
}

std::shared_ptr<std::uint8_t> SocketData::NewStorage(std::size_t size)
{
    return NewBlock(size);
}

std::shared_ptr<std::uint8_t> SocketData::NewMappedStorage(std::size_t size)
{
    return NewMappedBlock(std::max<std::size_t>(size, 1));
}

void SocketData::SetClock(Clock clock)
{
    gClock.store(clock ? clock : &SteadyNow);
}

bool SocketData::trimIfIdle()
{
    if (mCapacity <= kKeptCapacity)
        return true;
    if (!empty() || Now() - mLastLarge < kIdle)
        return false;
    release();
    return true;
}

} // namespace Networking
