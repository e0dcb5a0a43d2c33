#pragma once

// The acknowledgement record, the payload of a kProtocolTypeAck packet: how a process
// introduces itself to the hub. Written and read here only, beside its offsets
// (Protocol::kAck...): integers in the sender's host order, the process identifier in a
// fixed 1,024-byte field, then the name, each text terminated by a zero byte.

#include <cstddef>
#include <cstdint>
#include <string>

namespace qnd::protocol {

struct Acknowledgement
{
    std::int32_t clientType = 0;
    std::int32_t processId = 0;
    std::string processIdentifier; // at most 1,023 bytes are sent
    std::string name;
};

std::string EncodeAcknowledgement(const Acknowledgement& record);

// The hub's answer to an acknowledgement it refuses (or to a connection it will not serve):
// process id 0, the reason as the name. Nothing the process posts on that connection counts
// as its own; it learns so at once instead of waiting for answers that cannot come.
inline Acknowledgement Refusal(const std::string& reason)
{
    return Acknowledgement{0, 0, std::string(), reason};
}
inline bool IsRefusal(const Acknowledgement& record)
{
    return record.processId == 0;
}

enum class AcknowledgementError
{
    None,
    TooShort,                // shorter than the fixed part
    IdentifierNotTerminated, // no zero byte in the identifier's field
};

// Reads a record from `length` bytes at `data`; nothing outside them is touched. A name
// without its terminator ends at the end of the data.
AcknowledgementError ParseAcknowledgement(const std::uint8_t* data, std::size_t length,
                                          Acknowledgement& record);

} // namespace qnd::protocol
