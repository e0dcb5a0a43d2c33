#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Networking {

// A growable byte buffer: bytes are appended at the end and taken from the front.
// Taking from the front only moves an offset, so cutting many small packets out of
// one large receive buffer stays linear.
class SocketData
{
public:
    const std::uint8_t* readOnlyBytes() const { return mBytes.data() + mStart; }
    std::size_t length() const { return mBytes.size() - mStart; }
    bool empty() const { return length() == 0; }

    void append(const void* bytes, std::size_t count);
    // Appends every byte of `other` and empties it; an empty buffer takes over other's storage.
    void takeAll(SocketData& other);
    // Removes min(count, length()) bytes from the front.
    void removeFirstBytes(std::size_t count);
    // Empties the buffer; large storage goes back to the system, so a burst does not leave
    // every connection at its peak.
    void clear();
    // Bytes of storage held (for tests).
    std::size_t capacity() const { return mBytes.capacity(); }

private:
    std::vector<std::uint8_t> mBytes;
    std::size_t mStart = 0;
};

} // namespace Networking
