/*
 * Turns an acknowledgement record into bytes and reads it back: a fixed prefix of kAckNameOffset
 * bytes, then a name ending in a zero byte. Both functions take their offsets from Protocol.
 * Integers are copied raw, in host byte order.
 */
#include "qnd/protocol/Acknowledgement.h"

#include "qnd/protocol/Protocol.h"

#include <algorithm>
#include <cstring>

namespace qnd::protocol {

std::string EncodeAcknowledgement(const Acknowledgement& record)
{
    // The zero fill matters. The identifier field gets its terminator from it, and so do any gaps
    // between fields.
    std::string bytes(Protocol::kAckNameOffset, '\0');
    std::memcpy(&bytes[Protocol::kAckClientTypeOffset], &record.clientType, sizeof record.clientType);
    std::memcpy(&bytes[Protocol::kAckProcessIdOffset], &record.processId, sizeof record.processId);
    // The field keeps room for its terminator.
    std::memcpy(&bytes[Protocol::kAckIdentifierOffset], record.processIdentifier.data(),
                std::min(record.processIdentifier.size(), Protocol::kAckIdentifierSize - 1));
    // The name has no size limit. Its encoded size is kAckNameOffset plus the name's length plus
    // one, for the terminator added next.
    bytes += record.name;
    bytes.push_back('\0');
    return bytes;
}

AcknowledgementError ParseAcknowledgement(const std::uint8_t* data, std::size_t length,
                                          Acknowledgement& record)
{
    // Only the fixed prefix is needed. A record of exactly kAckNameOffset bytes parses with an
    // empty name.
    if (!data || length < Protocol::kAckNameOffset)
        return AcknowledgementError::TooShort;
    // When the identifier check then fails, clientType and processId have already been written.
    std::memcpy(&record.clientType, data + Protocol::kAckClientTypeOffset, sizeof record.clientType);
    std::memcpy(&record.processId, data + Protocol::kAckProcessIdOffset, sizeof record.processId);
    const auto* identifier = reinterpret_cast<const char*>(data + Protocol::kAckIdentifierOffset);
    // The search stays inside the identifier's own field. A full field with no zero byte is
    // refused, not read on into the name.
    const void* identifierEnd = std::memchr(identifier, '\0', Protocol::kAckIdentifierSize);
    if (!identifierEnd)
        return AcknowledgementError::IdentifierNotTerminated;
    record.processIdentifier.assign(identifier, static_cast<const char*>(identifierEnd));
    const auto* name = reinterpret_cast<const char*>(data + Protocol::kAckNameOffset);
    const std::size_t nameRoom = length - Protocol::kAckNameOffset;
    const void* nameEnd = std::memchr(name, '\0', nameRoom);
    // A missing name terminator is allowed, and the name runs to the end of the data. For example,
    // "name" with its terminator and last letter cut off reads as "nam".
    record.name.assign(name, nameEnd ? static_cast<const char*>(nameEnd) : name + nameRoom);
    return AcknowledgementError::None;
}

} // namespace qnd::protocol
