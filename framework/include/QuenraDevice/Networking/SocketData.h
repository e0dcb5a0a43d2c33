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
    // Removes min(count, length()) bytes from the front.
    void removeFirstBytes(std::size_t count);
    void clear();

private:
    std::vector<std::uint8_t> mBytes;
    std::size_t mStart = 0;
};

} // namespace Networking
