#include "qnd/protocol/Protocol.h"

#include <atomic>
#include <chrono>
#include <cstring>

namespace {

constexpr std::uint32_t Layout(unsigned length, unsigned wireVersion, unsigned processId, unsigned type,
                               unsigned notification, unsigned timestamp, unsigned headerSize)
{
    return (length & 0x7u) | (wireVersion & 0xFu) << 3 | (processId & 0xFu) << 7 | (type & 0x1Fu) << 11 |
           (notification & 0x1Fu) << 16 | (timestamp & 0x1Fu) << 21 | (headerSize & 0x3Fu) << 26;
}

// The legacy form has no version and no process id: those fields point at the length word.
constexpr std::uint32_t kLegacyLayout = Layout(0, 0, 0, 4, 8, 0, 12);
constexpr std::uint32_t kVersion2Layout = Layout(4, 8, 12, 16, 20, 0, 24);
constexpr std::uint32_t kVersion3Layout = Layout(4, 8, 12, 16, 20, 24, 32);

std::uint32_t LoadBig32(const std::uint8_t* bytes)
{
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
           std::uint32_t(bytes[3]);
}

void StoreBig32(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = std::uint8_t(value >> 24);
    bytes[1] = std::uint8_t(value >> 16);
    bytes[2] = std::uint8_t(value >> 8);
    bytes[3] = std::uint8_t(value);
}

void StoreHost32(std::uint8_t* bytes, std::uint32_t value)
{
    std::memcpy(bytes, &value, sizeof value);
}
void StoreHost64(std::uint8_t* bytes, std::uint64_t value)
{
    std::memcpy(bytes, &value, sizeof value);
}

std::uint64_t WallClockSeconds()
{
    using namespace std::chrono;
    return static_cast<std::uint64_t>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::atomic<std::uint64_t (*)()> gClock{&WallClockSeconds};

} // namespace

const char* Protocol::NotificationName(std::uint32_t notification)
{
    switch (notification) {
    case kProtocolNotificationNone:
        return "kProtocolNotificationNone";
    case kProtocolNotificationCommand:
        return "kProtocolNotificationCommand";
    case kProtocolNotificationStatus:
        return "kProtocolNotificationStatus";
    case kProtocolNotificationMessage:
        return "kProtocolNotificationMessage";
    case kProtocolNotificationResponse:
        return "kProtocolNotificationResponse";
    case kProtocolNotificationDeviceClose:
        return "kProtocolNotificationDeviceClose";
    case kProtocolNotificationMax:
        return "kProtocolNotificationMax";
    default:
        return "";
    }
}

Protocol::ReadStatus Protocol::readHeader(const std::uint8_t* bytes, std::size_t size, std::size_t& length)
{
    length = 0;
    if (size < 4)
        return ReadStatus::NeedMore;

    std::uint32_t layout = kLegacyLayout;
    if (LoadBig32(bytes) == kMarker) {
        if (size < 12)
            return ReadStatus::NeedMore;
        const std::uint32_t wireVersion = LoadBig32(bytes + 8);
        if (wireVersion == 1 || wireVersion == 2)
            layout = kVersion2Layout;
        else if (wireVersion == 3)
            layout = kVersion3Layout;
        else
            return ReadStatus::Invalid;
    }

    const std::size_t header = (layout >> 26) & 0x3Fu;
    if (size < header)
        return ReadStatus::NeedMore;

    // A length is judged as soon as the header is here: waiting for an out-of-range
    // length's bytes would let a peer make us buffer without bound. A length below the
    // header size would make the header overlap the next packet. A payload above
    // kMaxPayloadLength is refused in every form, although a shorter header leaves room for
    // it under kMaxLength: a relay could not hand it on in the version-3 form.
    const std::uint32_t packetLength = LoadBig32(bytes + (layout & 0x7u));
    const std::size_t minimum = header == kLegacyHeaderSize ? header + kLegacyTrailerSize : header;
    if (packetLength == 0 || packetLength > kMaxLength || packetLength < minimum ||
        packetLength - minimum > kMaxPayloadLength)
        return ReadStatus::Invalid;
    length = packetLength;

    // Every header field to host order; the whole header lies inside the packet (checked above).
    // Type and notification are judged before the rest of the packet is waited for: a stream
    // that stopped making sense ends now, not after a length it never meant.
    std::uint8_t fields[kMaxHeaderSize] = {};
    for (std::size_t offset = 0; offset + 4 <= header && offset < 24; offset += 4)
        StoreHost32(fields + offset, LoadBig32(bytes + offset));
    if (header == 32)
        StoreHost64(fields + 24, std::uint64_t(LoadBig32(bytes + 24)) << 32 | LoadBig32(bytes + 28));

    std::uint32_t type;
    std::uint32_t notification;
    std::memcpy(&type, fields + ((layout >> 11) & 0x1Fu), 4);
    std::memcpy(&notification, fields + ((layout >> 16) & 0x1Fu), 4);
    if (type > kProtocolTypeRateLimitingEnded || notification >= kProtocolNotificationMax)
        return ReadStatus::Invalid;
    // The header's fields can be asked from here on (JudgeKind), before the payload is in.
    std::memcpy(mHeader, fields, sizeof mHeader);
    mLayout = layout;
    if (size < packetLength)
        return ReadStatus::NeedMore;
    return ReadStatus::Packet;
}

bool Protocol::JudgeKind(const std::uint8_t* bytes, std::size_t size, Type& type, Notification& notification)
{
    Protocol probe;
    std::size_t length = 0;
    if (probe.readHeader(bytes, size, length) == ReadStatus::Invalid || length == 0)
        return false;
    type = probe.GetType();
    notification = probe.GetNotification();
    return true;
}

std::shared_ptr<const std::uint8_t> Protocol::Copy(const std::uint8_t* bytes, std::size_t length)
{
    std::shared_ptr<std::uint8_t> copy(new std::uint8_t[length], std::default_delete<std::uint8_t[]>());
    std::memcpy(copy.get(), bytes, length);
    return copy;
}

Protocol::ReadStatus Protocol::parse(const std::uint8_t* bytes, std::size_t size, std::size_t& consumed)
{
    consumed = 0;
    std::size_t length = 0;
    const ReadStatus status = readHeader(bytes, size, length);
    if (status != ReadStatus::Packet)
        return status;
    mBytes = Copy(bytes, length);
    consumed = length;
    return ReadStatus::Packet;
}

unsigned Protocol::GetProtocolVersion() const
{
    switch (headerSize()) {
    case 12:
        return 1;
    case 24:
        return 2;
    default:
        return 3;
    }
}

std::uint32_t Protocol::GetWireVersion() const
{
    return headerSize() == 12 ? 0 : field32(wireVersionOffset());
}

std::uint32_t Protocol::GetProcessID() const
{
    return headerSize() == 12 ? 0 : field32(processIdOffset());
}

std::uint64_t Protocol::GetTimestamp() const
{
    if (!HasTimestamp())
        return 0;
    std::uint64_t value;
    std::memcpy(&value, mHeader + timestampOffset(), sizeof value);
    return value;
}

std::uint32_t Protocol::GetDataLength() const
{
    const std::uint32_t overhead = headerSize() == 12 ? 16 : headerSize();
    return GetLength() - overhead;
}

std::size_t Protocol::EncodeHeader(std::uint8_t (&header)[kMaxHeaderSize], std::size_t payloadLength,
                                   unsigned version, std::uint32_t type, std::uint32_t notification,
                                   std::uint32_t processId, std::uint64_t timestamp)
{
    const std::size_t overhead = version == 1 ? 16 : version == 2 ? 24 : version == 3 ? 32 : 0;
    if (overhead == 0 || payloadLength > kMaxPayloadLength)
        return 0;
    const auto length = static_cast<std::uint32_t>(payloadLength + overhead);
    if (version == 1) {
        StoreBig32(header, length);
        StoreBig32(header + 4, type);
        StoreBig32(header + 8, notification);
        return kLegacyHeaderSize;
    }
    StoreBig32(header, kMarker);
    StoreBig32(header + 4, length);
    StoreBig32(header + 8, version == 2 ? 1 : 3);
    StoreBig32(header + 12, processId);
    StoreBig32(header + 16, type);
    StoreBig32(header + 20, notification);
    if (version == 2)
        return 24;
    StoreBig32(header + 24, std::uint32_t(timestamp >> 32));
    StoreBig32(header + 28, std::uint32_t(timestamp));
    return 32;
}

std::uint64_t Protocol::Now()
{
    return gClock.load()();
}

void Protocol::SetClock(std::uint64_t (*clock)())
{
    gClock.store(clock ? clock : &WallClockSeconds);
}
