#pragma once

// One packet of the hub's byte stream. Every process that meets at the hub reads
// and writes these; the hub itself never looks into a post's payload.
//
// Three header forms, numbered as protocol versions (all header integers big-endian):
//   1 legacy:  length, type, notification; payload; 4 trailing bytes (length = payload + 16)
//   2 marker:  0xFFFFFFFF, length, wire version 1 (2 also read), process id, type, notification
//   3 marker:  as 2 with wire version 3, then a 64-bit timestamp (whole seconds)
//
// This library is bytes only: the receive buffer and the socket are any types with the
// members the templates below call, so the framework's socket classes and test doubles
// both fit without this library depending on either. A buffer that can hand out its front
// bytes as shared bytes (takeFirstBytes) gives a packet its bytes without a copy where it
// can, and a socket that queues shared bytes (writeShared) sends a payload by reference.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <utility>

namespace ProtocolDetail {
using Shared = std::shared_ptr<const std::uint8_t>;
template <class, class = void> struct TakesFirstBytes : std::false_type
{
};
template <class B>
struct TakesFirstBytes<B, std::void_t<decltype(std::declval<B&>().takeFirstBytes(std::size_t()))>>
    : std::true_type
{
};
template <class, class = void> struct Expects : std::false_type
{
};
template <class B>
struct Expects<B, std::void_t<decltype(std::declval<B&>().expect(std::size_t()))>> : std::true_type
{
};
template <class, class = void> struct WritesShared : std::false_type
{
};
template <class S>
struct WritesShared<S, std::void_t<decltype(std::declval<S&>().writeShared(Shared(), std::size_t()))>>
    : std::true_type
{
};
} // namespace ProtocolDetail

class Protocol
{
public:
    enum Type : std::uint32_t
    {
        kProtocolTypeAck = 1,
        kProtocolTypeRegister = 2,
        kProtocolTypeUnregister = 3,
        kProtocolTypePost = 4,
        kProtocolTypeRateLimitingStarted = 5,
        kProtocolTypeRateLimitingEnded = 6,
    };

    enum Notification : std::uint32_t
    {
        kProtocolNotificationNone = 0,
        kProtocolNotificationCommand = 1,
        kProtocolNotificationStatus = 2,
        kProtocolNotificationMessage = 3,
        kProtocolNotificationResponse = 4,
        kProtocolNotificationDeviceClose = 5,
        kProtocolNotificationMax = 6, // the bound; never valid in a packet
    };

    static constexpr std::uint32_t kMarker = 0xFFFFFFFFu;
    static constexpr std::size_t kMaxHeaderSize = 32;
    // The largest post the framework's coder makes (64 MiB) behind the largest header: no
    // peer can make a connection buffer more than that for one packet.
    static constexpr std::uint32_t kMaxPayloadLength = 64u * 1024u * 1024u;
    static constexpr std::uint32_t kMaxLength = kMaxPayloadLength + kMaxHeaderSize;
    static constexpr unsigned kOwnVersion = 0xFFFFFFFFu;
    static constexpr std::size_t kLegacyHeaderSize = 12;
    static constexpr std::size_t kLegacyTrailerSize = 4;

    // Acknowledgement record (payload of kProtocolTypeAck), in the sender's host order.
    static constexpr std::size_t kAckClientTypeOffset = 0;
    static constexpr std::size_t kAckProcessIdOffset = 4;
    static constexpr std::size_t kAckIdentifierOffset = 8;
    static constexpr std::size_t kAckIdentifierSize = 1024;
    static constexpr std::size_t kAckNameOffset = 1032;

    enum class ReadStatus
    {
        NeedMore, // no complete packet yet; the bytes stay
        Invalid,  // the buffer holds an invalid packet; the caller discards the buffer
        Packet,   // a packet was taken; the caller removes consumed bytes
    };

    // Text of a notification for log lines; empty for values outside the enumeration.
    static const char* NotificationName(std::uint32_t notification);

    // ---- Reader ----

    // A new packet cut from the front of `buffer`, or null when the buffer holds no
    // complete valid packet yet. An invalid packet empties the whole buffer.
    // Buffer needs: readOnlyBytes(), length(), removeFirstBytes(n), clear().
    template <class Buffer> static std::unique_ptr<Protocol> Create(Buffer* buffer)
    {
        std::unique_ptr<Protocol> packet(new Protocol());
        if (!packet->createFromBuffer(buffer))
            return nullptr;
        return packet;
    }

    // Fills this packet from the front of `buffer`; true when a packet was taken. The header
    // is read where it lies; the packet's bytes are taken from the buffer as they are where
    // the buffer can share them, else copied once.
    template <class Buffer> bool createFromBuffer(Buffer* buffer)
    {
        std::size_t length = 0;
        const ReadStatus status =
            readHeader(static_cast<const std::uint8_t*>(static_cast<const void*>(buffer->readOnlyBytes())),
                       buffer->length(), length);
        if (status == ReadStatus::Invalid) {
            buffer->clear();
            return false;
        }
        if (status == ReadStatus::NeedMore) {
            if constexpr (ProtocolDetail::Expects<Buffer>::value) {
                if (length != 0)
                    buffer->expect(length); // its storage grows to it as its bytes come
            }
            return false;
        }
        if constexpr (ProtocolDetail::TakesFirstBytes<Buffer>::value) {
            mBytes = buffer->takeFirstBytes(length);
        } else {
            mBytes = Copy(static_cast<const std::uint8_t*>(static_cast<const void*>(buffer->readOnlyBytes())),
                          length);
            buffer->removeFirstBytes(length);
        }
        return true;
    }

    // What the reader would make of `bytes` without taking anything: Invalid, Packet (a whole
    // packet of `length` bytes is there) or NeedMore, with `length` the packet's once its header
    // is in (0 before).
    static ReadStatus Judge(const std::uint8_t* bytes, std::size_t size, std::size_t& length)
    {
        Protocol probe;
        return probe.readHeader(bytes, size, length);
    }

    // The type and notification of the packet whose header begins `bytes`, its payload not
    // necessarily here yet; false while the header is incomplete, or when it is invalid.
    static bool JudgeKind(const std::uint8_t* bytes, std::size_t size, Type& type,
                          Notification& notification);

    // The reader on plain bytes: on Packet, this packet holds a copy of the first `consumed` bytes.
    ReadStatus parse(const std::uint8_t* bytes, std::size_t size, std::size_t& consumed);

    // ---- Fields of a received packet (host order) ----

    std::uint32_t GetLength() const { return field32(lengthOffset()); }
    // 1 legacy, 2 for wire version 1 or 2, 3 for wire version 3.
    unsigned GetProtocolVersion() const;
    // The wire version field; 0 for the legacy form, which has none.
    std::uint32_t GetWireVersion() const;
    // The sender's process id field; 0 for the legacy form, which has none.
    std::uint32_t GetProcessID() const;
    Type GetType() const { return static_cast<Type>(field32(typeOffset())); }
    Notification GetNotification() const { return static_cast<Notification>(field32(notificationOffset())); }
    bool HasTimestamp() const { return headerSize() == 32; }
    std::uint64_t GetTimestamp() const;
    std::size_t GetHeaderSize() const { return headerSize(); }
    const std::uint8_t* GetData() const { return mBytes.get() + headerSize(); }
    // The payload, shared: it stays valid as long as any holder keeps it.
    std::shared_ptr<const std::uint8_t> GetSharedData() const
    {
        return std::shared_ptr<const std::uint8_t>(mBytes, GetData());
    }
    std::uint32_t GetDataLength() const;
    std::uint32_t GetLayoutDescriptor() const { return mLayout; }

    // ---- Writers ----

    // Encodes the header of one packet into `header` and answers its size, or 0 when the
    // version is not 1, 2 or 3 or the packet would be longer than a reader accepts.
    static std::size_t EncodeHeader(std::uint8_t (&header)[kMaxHeaderSize], std::size_t payloadLength,
                                    unsigned version, std::uint32_t type, std::uint32_t notification,
                                    std::uint32_t processId, std::uint64_t timestamp);

    // The clock written into version-3 headers: whole seconds of the wall clock.
    static std::uint64_t Now();
    // Replaces that clock (tests); null restores the wall clock.
    static void SetClock(std::uint64_t (*clock)());

    // Writes one packet in `version`: the header, the payload and, for the legacy form, four
    // zero bytes, each as its own write. Socket needs: write(const void*, size_t). A version-3
    // header carries `timestamp` (the writer's time unless given).
    // False (and nothing written) for an unknown version or an oversized payload.
    template <class Socket>
    static bool WriteToSocket(Socket* socket, const void* data, std::size_t length, unsigned version,
                              Type type, Notification notification, unsigned processId,
                              std::uint64_t timestamp = Now())
    {
        std::uint8_t header[kMaxHeaderSize];
        const std::size_t headerLength =
            EncodeHeader(header, length, version, type, notification, processId, timestamp);
        if (headerLength == 0)
            return false;
        socket->write(header, headerLength);
        if (length > 0)
            socket->write(data, length);
        if (version == 1) {
            static const std::uint8_t trailer[kLegacyTrailerSize] = {0, 0, 0, 0};
            socket->write(trailer, sizeof trailer);
        }
        return true;
    }

    // Writes this packet again in `version` (kOwnVersion: its own): payload, type,
    // notification and process-id field unchanged; a version-3 copy carries the writer's time.
    template <class Socket> bool WriteToSocket(Socket* socket, unsigned version) const
    {
        return WriteToSocket(socket, version, GetProcessID());
    }

    // As above with the process-id field replaced (the hub writes the sender's verified id).
    template <class Socket> bool WriteToSocket(Socket* socket, unsigned version, unsigned processId) const
    {
        if (version == kOwnVersion)
            version = GetProtocolVersion();
        std::uint8_t header[kMaxHeaderSize];
        const std::size_t headerLength =
            EncodeHeader(header, GetDataLength(), version, GetType(), GetNotification(), processId, Now());
        if (headerLength == 0)
            return false;
        writeWithHeader(socket, header, headerLength, version);
        return true;
    }

    // One received packet written to many sockets, each in its own header form: each form's
    // header is made once, and the payload is the received one, shared by every socket that
    // takes shared bytes. A version-3 header carries the relay's time.
    class Relay
    {
    public:
        Relay(const Protocol& packet, std::uint32_t processId)
            : mPacket(packet), mProcessId(processId), mTimestamp(Now())
        {
        }
        template <class Socket> bool writeTo(Socket* socket, unsigned version)
        {
            if (version == kOwnVersion)
                version = mPacket.GetProtocolVersion();
            if (version < 1 || version > 3)
                return false;
            std::size_t& size = mSizes[version - 1];
            if (size == 0)
                size = EncodeHeader(mHeaders[version - 1], mPacket.GetDataLength(), version,
                                    mPacket.GetType(), mPacket.GetNotification(), mProcessId, mTimestamp);
            if (size == 0)
                return false;
            mPacket.writeWithHeader(socket, mHeaders[version - 1], size, version);
            return true;
        }

    private:
        const Protocol& mPacket;
        std::uint32_t mProcessId;
        std::uint64_t mTimestamp;
        std::uint8_t mHeaders[3][kMaxHeaderSize];
        std::size_t mSizes[3] = {0, 0, 0};
    };

private:
    Protocol() = default;

    // Checks the header at the front of `bytes` and reads it into this packet; on Packet or
    // NeedMore `length` is the packet's length once the header is complete (else 0).
    ReadStatus readHeader(const std::uint8_t* bytes, std::size_t size, std::size_t& length);
    static std::shared_ptr<const std::uint8_t> Copy(const std::uint8_t* bytes, std::size_t length);

    // This packet's payload behind `header`, then the legacy trailer.
    template <class Socket>
    void writeWithHeader(Socket* socket, const std::uint8_t* header, std::size_t headerLength,
                         unsigned version) const
    {
        socket->write(header, headerLength);
        if (GetDataLength() > 0) {
            if constexpr (ProtocolDetail::WritesShared<Socket>::value)
                socket->writeShared(GetSharedData(), GetDataLength());
            else
                socket->write(GetData(), GetDataLength());
        }
        if (version == 1) {
            static const std::uint8_t trailer[kLegacyTrailerSize] = {0, 0, 0, 0};
            socket->write(trailer, sizeof trailer);
        }
    }

    std::uint32_t field32(unsigned offset) const
    {
        std::uint32_t value;
        std::memcpy(&value, mHeader + offset, sizeof value);
        return value;
    }
    unsigned lengthOffset() const { return mLayout & 0x7u; }
    unsigned wireVersionOffset() const { return (mLayout >> 3) & 0xFu; }
    unsigned processIdOffset() const { return (mLayout >> 7) & 0xFu; }
    unsigned typeOffset() const { return (mLayout >> 11) & 0x1Fu; }
    unsigned notificationOffset() const { return (mLayout >> 16) & 0x1Fu; }
    unsigned timestampOffset() const { return (mLayout >> 21) & 0x1Fu; }
    unsigned headerSize() const { return (mLayout >> 26) & 0x3Fu; }

    std::shared_ptr<const std::uint8_t> mBytes; // the packet's GetLength() bytes as received
    std::uint8_t mHeader[kMaxHeaderSize] = {};  // its header, fields in host order
    std::uint32_t mLayout = 0;                  // bit-fields: offsets of each header field, header size
};
