// Command protocol: frames of 2 to 6 bytes, replies of up to 6 data bytes whose
// first byte echoes the command; values most significant byte first.

#include "Internal.h"

#include <vector>

namespace pim {

// Builds command frames, sends them through the transport and checks replies against a minimum
// length or an expected echo byte before decoding. Exchange clears the Reply before each send.
// Query, Query32 and QueryEchoed add length and echo checks. The EEPROM accessors read a byte
// before writing it and skip the write when the stored value already matches.
PimResult Exchange(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, Reply& reply)
{
    std::uint8_t bytes[6] = {};
    std::int32_t length = 0;
    for (std::uint8_t b : frame) {
        if (length < 6)
            bytes[length] = b;
        ++length;
    }
    reply = Reply{};
    return IOSendGetData_M(ctx, 0, bytes, length, reply.d, &reply.count);
}

PimResult Query(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint16_t minCount,
                Reply& reply)
{
    const PimResult r = Exchange(ctx, frame, reply);
    if (r != 0)
        return r;
    // A short reply would decode bytes the device never sent.
    if (reply.count < minCount)
        return kPimErrShortReply;
    return 0;
}

PimResult Query32(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint64_t* value)
{
    Reply reply;
    const PimResult r = Query(ctx, frame, 5, reply);
    if (r != 0)
        return r;
    if (value)
        *value = BE32(reply.d + 1);
    return 0;
}

PimResult QueryEchoed(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint8_t echo,
                      std::uint16_t minCount, Reply& reply)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        const PimResult r = Exchange(ctx, frame, reply);
        if (r != 0)
            return r;
        // A transport error returns at once. A matching echo with too few bytes returns
        // kPimErrShortReply without a retry, and only mismatched echoes are retried.
        if (reply.count >= 1 && reply.d[0] == echo)
            return reply.count < minCount ? kPimErrShortReply : 0;
    }
    // Five answers to something else: the value would be another command's.
    return kPimErrBadEcho;
}

// Sends the raw write command, so unlike ChromaWriteEEPROMByte_M no preceding read can fail and
// stop the restore.
void RestoreEEPROMByte(DeviceContext* ctx, std::uint8_t address, std::uint8_t value)
{
    // Best effort after a failure; the original failure is what the caller reports.
    Reply reply;
    (void)Exchange(ctx, {3, op::kWriteEEPROMByte, address, value}, reply);
}

PimResult TickLength(const DeviceContext* ctx, double* tick)
{
    // The negated comparison also rejects NaN, together with zero, negative and infinite lengths.
    if (!(ctx->tickLength > 0.0) || !std::isfinite(ctx->tickLength))
        return kPimErrZeroTimingWord;
    *tick = ctx->tickLength;
    return 0;
}

} // namespace pim

using namespace pim;

extern "C" {

PimResult ChromaSendGetData_M(DeviceContext* ctx, uint32_t port, const uint8_t* frame, int32_t length,
                              uint8_t* reply, uint16_t* replyLength)
{
    return IOSendGetData_M(ctx, port, frame, length, reply, replyLength);
}

PimResult ChromaSendDataOnly_M(DeviceContext* ctx, const uint8_t* data, int32_t length)
{
    return IOSendData_M(ctx, data, length);
}

PimResult ChromaClearBuffer_M(DeviceContext* ctx)
{
    return IOClearBuffer_M(ctx);
}

PimResult ChromaGetVersionString_M(DeviceContext* ctx, char* version)
{
    if (!ctx || !version)
        return kPimErrBadArgument;
    Reply reply;
    const PimResult r = Exchange(ctx, {1, op::kGetVersion}, reply);
    if (r != 0)
        return r;
    int n = 0;
    for (int i = 1; i < reply.count; ++i)
        version[n++] = char(reply.d[i]);
    version[n] = '\0';
    return 0;
}

PimResult ChromaReadEEPROMByte_M(DeviceContext* ctx, uint8_t address, uint8_t* value)
{
    if (!value)
        return kPimErrBadArgument;
    Reply reply;
    const PimResult r = QueryEchoed(ctx, {2, op::kReadEEPROMByte, address}, op::kReadEEPROMByte, 3, reply);
    if (r == 0)
        *value = reply.d[2];
    return r;
}

PimResult ChromaForceWriteEEPROMByte_M(DeviceContext* ctx, uint8_t address, uint8_t value)
{
    Reply reply;
    return Exchange(ctx, {3, op::kWriteEEPROMByte, address, value}, reply);
}

// A failed read means no write is attempted. The write is not read back, so a part that ignores it
// still returns 0, which WriteTest detects by reading again.
PimResult ChromaWriteEEPROMByte_M(DeviceContext* ctx, uint8_t address, uint8_t value)
{
    uint8_t stored = 0;
    const PimResult r = ChromaReadEEPROMByte_M(ctx, address, &stored);
    if (r != 0 || stored == value)
        return r;
    return ChromaForceWriteEEPROMByte_M(ctx, address, value);
}

PimResult ChromaReadEEPROMByteX_M(DeviceContext* ctx, uint16_t address, uint8_t* value)
{
    if (!value)
        return kPimErrBadArgument;
    Reply reply;
    const PimResult r =
        QueryEchoed(ctx, {4, op::kReadEEPROMByteX, uint8_t(address >> 8), uint8_t(address & 0xFF), 1},
                    op::kReadEEPROMByteX, 3, reply);
    if (r == 0)
        *value = reply.d[2];
    return r;
}

PimResult ChromaWriteEEPROMByteX_M(DeviceContext* ctx, uint16_t address, uint8_t value)
{
    uint8_t stored = 0;
    PimResult r = ChromaReadEEPROMByteX_M(ctx, address, &stored);
    if (r != 0 || stored == value)
        return r;
    Reply reply;
    return Exchange(ctx, {4, op::kWriteEEPROMByteX, uint8_t(address >> 8), uint8_t(address & 0xFF), value},
                    reply);
}

// The type check comes before the null-pointer check and does not test isOpen; the Sigma wrappers
// below add that check.
PimResult ChromaReadExtendedEEPROMByte_M(DeviceContext* ctx, uint16_t address, uint8_t* value)
{
    if (!ctx || !InSet(kPllTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    if (!value)
        return kPimErrBadArgument;
    Reply reply;
    const PimResult r = Query(
        ctx, {3, op::kReadExtendedEEPROMByte, uint8_t(address >> 8), uint8_t(address & 0xFF)}, 4, reply);
    if (r == 0)
        *value = reply.d[3];
    return r;
}

// A stored value equal to value, or a failed read, means no write frame is sent.
PimResult ChromaWriteExtendedEEPROMByte_M(DeviceContext* ctx, uint16_t address, uint8_t value)
{
    uint8_t stored = 0;
    const PimResult r = ChromaReadExtendedEEPROMByte_M(ctx, address, &stored);
    if (r != 0 || stored == value)
        return r;
    Reply reply;
    return Exchange(
        ctx, {4, op::kWriteExtendedEEPROMByte, uint8_t(address >> 8), uint8_t(address & 0xFF), value}, reply);
}

PimResult SigmaReadExtendedEEPROMByte_M(DeviceContext* ctx, uint16_t address, uint8_t* value)
{
    if (!ctx || !ctx->isOpen)
        return kPimErrNotOpen;
    return ChromaReadExtendedEEPROMByte_M(ctx, address, value);
}

PimResult SigmaWriteExtendedEEPROMByte_M(DeviceContext* ctx, uint16_t address, uint8_t value)
{
    if (!ctx || !ctx->isOpen)
        return kPimErrNotOpen;
    return ChromaWriteExtendedEEPROMByte_M(ctx, address, value);
}

} // extern "C"
