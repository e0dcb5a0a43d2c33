// The reader on arbitrary byte streams, fed in chunks as a connection delivers them.
// First input byte: chunk size, and (its high bit) whether the buffer shares its bytes. Invariants: no read
// outside the packet's copy (ASan), every packet valid, and the buffer always shrinks by a packet or is
// emptied.

#include "qnd/protocol/Protocol.h"

#include "../tests/TestBytes.h"

#include <cstdlib>

namespace {

// Buffer: the plain test buffer (packets copy their bytes) or one that hands its bytes out shared.
template <class Buffer> int Read(const std::uint8_t* data, std::size_t size, std::size_t chunk)
{
    Buffer buffer;
    for (std::size_t at = 0; at < size; at += chunk) {
        const std::size_t n = std::min(chunk, size - at);
        buffer.bytes.insert(buffer.bytes.end(), data + at, data + at + n);
        for (;;) {
            const std::size_t before = buffer.length();
            auto packet = Protocol::Create(&buffer);
            if (!packet) {
                if (buffer.length() != before && buffer.length() != 0)
                    std::abort();
                break;
            }
            if (packet->GetType() > Protocol::kProtocolTypeRateLimitingEnded ||
                packet->GetNotification() >= Protocol::kProtocolNotificationMax)
                std::abort();
            if (packet->GetLength() != before - buffer.length() || packet->GetLength() > Protocol::kMaxLength)
                std::abort();
            if (packet->GetDataLength() + packet->GetHeaderSize() > packet->GetLength())
                std::abort();
            std::uint8_t sum = 0; // touches every payload byte, so ASan sees a read past the copy
            for (std::uint32_t i = 0; i < packet->GetDataLength(); ++i)
                sum = std::uint8_t(sum + packet->GetData()[i]);
            if (sum == 0 && packet->GetDataLength() == 0xFFFFFFFFu)
                std::abort();
            (void)packet->GetTimestamp();
            (void)packet->GetProcessID();
        }
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t chunk = std::size_t(data[0] % 64) + 1;
    const bool sharing = (data[0] & 0x80) != 0;
    ++data;
    --size;
    return sharing ? Read<SharingTestBuffer>(data, size, chunk) : Read<TestBuffer>(data, size, chunk);
}
