// Stored measurement records: TW_GetRecordData and TW_DeleteRecordData.

#include "DeviceDataDecoders.h"
#include "InterfaceCall.h"
#include "TarnwickInternal.h"

#include "tarnwick/core/TarnwickProtocol.h"

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;
using LowLevel::ByteVector;
using LowLevel::TarnwickProtocol;

namespace {

// Zero-filled space handed to GetRecordData; only LastPayloadLength() bytes of it are decoded.
constexpr std::size_t kRecordBuffer = 32768;

// The device numbers records in 16 bits: a larger index would name another
// record (65,536 would be record 0).
void RequireRecordIndex(unsigned int index)
{
    if (index > 0xFFFF)
        TW_THROW(0x3005, "xIndex must not exceed 65535");
}

} // namespace

extern "C" TW_ResultType TW_GetRecordData(TW_deviceHandleType handle, unsigned int xIndex,
                                          sRecordData* record)
{
    InterfaceCall call("TW_GetRecordData");
    call.Declare("xIndex", &xIndex);
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        // The index is checked before the pointer, so an index such as 70000 throws 0x3005 even
        // when record is null.
        RequireRecordIndex(xIndex);
        RequireNotNull(record, "record");
        ByteVector buffer(kRecordBuffer, 0);
        // After the check the cast to 16 bits cannot change the value.
        const TW_ResultType got = ActiveDevice()->GetRecordData(static_cast<std::uint16_t>(xIndex), buffer);
        if (got != 0)
            return got;
        // LastPayloadLength() must be read right after the device call it describes.
        DecodeRecord(buffer.data(), TarnwickProtocol::LastPayloadLength(), *record);
        return 0;
    });
}

extern "C" TW_ResultType TW_DeleteRecordData(TW_deviceHandleType handle, unsigned int Index, bool all,
                                             unsigned short* answer)
{
    InterfaceCall call("TW_DeleteRecordData");
    call.Declare("Index", &Index);
    return call.Run(HandleCheck::kSelect, handle, [&] {
        // Deleting all ignores the index.
        if (!all)
            RequireRecordIndex(Index);
        RequireNotNull(answer, "answer");
        // answer is read and written: its value goes to the device, and whatever DeleteRecordData
        // leaves in number is copied back even when got is nonzero.
        std::uint16_t number = *answer;
        const TW_ResultType got =
            ActiveDevice()->DeleteRecordData(static_cast<std::uint16_t>(Index), all, number);
        *answer = number;
        return got;
    });
}
