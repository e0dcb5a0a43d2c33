#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace Networking {

// Bytes that several owners share and nobody changes: a received packet handed on to many
// connections by reference. The pointer keeps the storage it points into alive.
using SharedBytes = std::shared_ptr<const std::uint8_t>;

// A growable byte buffer: bytes are appended at the end and taken from the front.
// Taking from the front only moves an offset, so cutting many small packets out of
// one large receive buffer stays linear.
//
// The storage is one block that packets taken with takeFirstBytes may share: the buffer
// never writes over bytes it handed out, it moves on to fresh storage instead. A block
// nobody else holds is reused for the next bytes, so a connection that carries large
// packets keeps one storage for them; trimIfIdle gives a large one back.
class SocketData
{
public:
    SocketData() = default;
    SocketData(const SocketData&) = delete;
    SocketData& operator=(const SocketData&) = delete;

    const std::uint8_t* readOnlyBytes() const { return mBlock.get() + mStart; }
    std::size_t length() const { return mEnd - mStart; }
    bool empty() const { return mEnd == mStart; }

    void append(const void* bytes, std::size_t count);
    // Appends every byte of `other` and empties it. An empty buffer whose storage cannot take
    // them (shared or too small) takes over other's storage; one that can keeps its own, so a
    // large storage stays for the next large packet.
    void takeAll(SocketData& other);
    // Removes min(count, length()) bytes from the front.
    void removeFirstBytes(std::size_t count);
    // Empties the buffer; large storage goes back to the system, so a burst does not leave
    // every connection at its peak.
    void clear();
    // Empties the buffer and gives all its storage back, small storage too.
    void release();
    // Bytes of storage held (for tests).
    std::size_t capacity() const { return mCapacity; }

    // Room for at least `count` more bytes at the end, to be filled in place (a socket reads
    // into it) and then counted with commit().
    std::uint8_t* prepare(std::size_t count);
    void commit(std::size_t count);
    // The front packet is `count` bytes long. Its storage takes pages only as its bytes come
    // (a length a peer announces costs nothing until the bytes are here): a small one's doubles
    // up to the packet's size and room for the read that brings its last bytes, one of
    // megabytes is mapped at that size at once (a mapping's pages are taken as written), so
    // that the whole packet ends in one block that takeFirstBytes can hand out without a copy.
    void expect(std::size_t count);
    // Takes the first min(count, length()) bytes off the front as shared bytes: the storage
    // itself when they fill all but an eighth of it (no copy), else a copy of exactly them, so
    // that bytes held in a queue never keep much more storage alive than their own length.
    SharedBytes takeFirstBytes(std::size_t count);
    // Gives large storage back when the buffer is empty and no large packet came for a while.
    // Answers true when nothing is left to trim later.
    bool trimIfIdle();

    // Bytes the socket knows have arrived for this buffer past its end (the kernel holds them):
    // storage of megabytes takes the system's large pages only where such bytes fill them.
    void arriving(std::size_t known) { mArriving = known; }
    // Storage this buffer takes while it holds bytes (what its pages cost: a mapped block as far
    // as it was written or given large pages, another its whole size); 0 while it is empty.
    std::size_t storageTaken() const;

    // Storage for `size` bytes made as the buffer makes its own: storage of megabytes is mapped
    // by itself, its pages taken only as its bytes are written (fresh small pages cost a fault
    // each, so large pages are offered where Arriving says the bytes have come).
    static std::shared_ptr<std::uint8_t> NewStorage(std::size_t size);
    // The same, mapped by itself whatever its size.
    static std::shared_ptr<std::uint8_t> NewMappedStorage(std::size_t size);
    // `known` bytes have arrived to be written into `block` from `at` on: the large pages they
    // fill whole are offered (a post announced large but still coming never takes a large page
    // for bytes it has not sent). Nothing for storage that is not mapped by itself.
    static void Arriving(const std::shared_ptr<std::uint8_t>& block, std::size_t at, std::size_t known);
    // `block` was written up to `end`.
    static void Written(const std::shared_ptr<std::uint8_t>& block, std::size_t end);
    // What `block`, made for `size` bytes, takes: as far as it was written, in the pages that
    // hold that, for a mapped one (also what an earlier use wrote); `size` for another.
    static std::size_t Taken(const std::shared_ptr<std::uint8_t>& block, std::size_t size);
    // Whether `bytes` fill all but at most an eighth of `storage` bytes: only such bytes are
    // handed out in (and keep alive) the storage they lie in, so that what a queue counts is
    // about what it holds.
    static bool FillsStorage(std::size_t bytes, std::size_t storage)
    {
        return bytes >= storage - storage / 8;
    }

    // The clock that times how long large storage stays idle before it goes back. Tests hold
    // it still so that a slow machine between two of their steps is not an idle connection;
    // null restores the steady clock.
    using Clock = std::chrono::steady_clock::time_point (*)();
    static void SetClock(Clock clock);

private:
    // Makes room for `count` more bytes, moving the unread bytes to new storage when needed.
    void reserveMore(std::size_t count);
    bool shared() const { return mBlock && mBlock.use_count() > 1; }

    std::shared_ptr<std::uint8_t> mBlock;
    std::size_t mCapacity = 0;
    std::size_t mStart = 0;
    std::size_t mEnd = 0;
    std::size_t mExpected = 0; // length of the front packet while its bytes come; 0 unknown
    std::size_t mEarned = 0;   // size of the last large storage made, until storage goes back
    std::size_t mArriving = 0; // bytes known to have come past the end, not read yet
    std::chrono::steady_clock::time_point mLastLarge{}; // when storage above the kept size was last needed
};

} // namespace Networking
