// Write then read: any fields and payload written in any form come back unchanged,
// also when the stream is cut at arbitrary points and several packets share a buffer.

#include "qnd/protocol/Protocol.h"

#include "../tests/TestBytes.h"

#include <cstdlib>
#include <cstring>

namespace {

// Returns a fixed value, so version-3 timestamps read back can be compared with what was written.
std::uint64_t FuzzClock()
{
    return 0xA1B2C3D4E5F60718ull;
}

struct Written
{
    // The version is 1 to 3, chosen from the record's first byte.
    unsigned version;
    std::uint32_t type, notification, pid;
    std::vector<std::uint8_t> payload;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Protocol::SetClock(&FuzzClock);
    std::vector<Written> written;
    TestSink sink;
    std::size_t at = 0;
    // Each record: version, type, notification, 4 bytes pid, payload length byte, payload.
    while (at + 8 <= size && written.size() < 16) {
        Written w;
        w.version = data[at] % 3 + 1;
        w.type = data[at + 1] % 7;
        w.notification = data[at + 2] % 6;
        std::memcpy(&w.pid, data + at + 3, 4);
        // The length is clipped to the bytes that remain, so the last record may carry fewer
        // payload bytes than its length byte says.
        const std::size_t length = std::min<std::size_t>(data[at + 7], size - at - 8);
        w.payload.assign(data + at + 8, data + at + 8 + length);
        at += 8 + length;
        // Every written combination must encode: versions 1 to 3 with payloads of at most 255
        // bytes.
        if (!Protocol::WriteToSocket(&sink, w.payload.data(), unsigned(w.payload.size()), w.version,
                                     Protocol::Type(w.type), Protocol::Notification(w.notification), w.pid))
            std::abort();
        written.push_back(std::move(w));
    }
    const std::vector<std::uint8_t> stream = sink.all();
    // Feeds are 1 to 17 bytes long; for example, a final byte of 20 gives 20 % 17 + 1 = 4.
    const std::size_t cut = size ? data[size - 1] % 17 + 1 : 1;

    TestBuffer buffer;
    std::size_t next = 0;
    for (std::size_t pos = 0; pos < stream.size(); pos += cut) {
        buffer.bytes.insert(buffer.bytes.end(), stream.begin() + pos,
                            stream.begin() + std::min(stream.size(), pos + cut));
        // All complete packets are drained after each feed. They must come back in write order,
        // and never more than were written.
        while (auto packet = Protocol::Create(&buffer)) {
            if (next >= written.size())
                std::abort();
            const Written& w = written[next++];
            // Version 1 has no process-id field, so it reads 0, and only version 3 carries a
            // timestamp.
            if (packet->GetProtocolVersion() != w.version || packet->GetType() != w.type ||
                packet->GetNotification() != w.notification || packet->GetDataLength() != w.payload.size() ||
                packet->GetProcessID() != (w.version == 1 ? 0u : w.pid) ||
                packet->GetTimestamp() != (w.version == 3 ? FuzzClock() : 0u) ||
                (!w.payload.empty() &&
                 std::memcmp(packet->GetData(), w.payload.data(), w.payload.size()) != 0))
                std::abort();
        }
    }
    // Every written packet must have been read, with no byte left over, legacy trailers included.
    if (next != written.size() || buffer.length() != 0)
        std::abort();
    return 0;
}
