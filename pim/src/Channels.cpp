// Single-command readings of the three-channel and single-channel colorimeters.
// A value reaches the caller only with result 0.

#include "Internal.h"

namespace pim {
namespace {

// Sends a single-command frame and hands back the 32-bit reply through out. PIM_TRY returns early
// on a failed query, so *out is written only when the result is 0. In every frame built in this
// file, the leading byte counts the bytes after it: 1 for the opcode alone, 2 for an opcode plus
// one argument, and so on.
PimResult Value32(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint64_t* out)
{
    if (!out)
        return kPimErrBadArgument;
    std::uint64_t value = 0;
    PIM_TRY(Query32(ctx, frame, &value));
    *out = value;
    return 0;
}

// A value with the status byte of the timed family.
PimResult ValueWithStatus(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint64_t* out,
                          std::uint8_t* status)
{
    if (!out || !status)
        return kPimErrBadArgument;
    Reply reply;
    // A six-byte reply is requested: the count sits in bytes 1 to 4 and the status in byte 5.
    const PimResult r = Query(ctx, frame, 6, reply);
    // The zeroed reply decodes to 0 and status 0 when the transfer failed.
    *out = r == 0 ? BE32(reply.d + 1) : 0;
    *status = r == 0 ? reply.d[5] : 0;
    return r;
}

// Hi and Lo split a 16-bit argument high byte first, as the device frames expect; 300 becomes 1
// and 44.
std::uint8_t Hi(std::uint16_t v)
{
    return std::uint8_t(v >> 8);
}
std::uint8_t Lo(std::uint16_t v)
{
    return std::uint8_t(v & 0xFF);
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

PimResult ChromaGetIntegrationTime_M(DeviceContext* ctx, uint64_t* ticks)
{
    return Value32(ctx, {1, op::kGetIntegrationTime}, ticks);
}

// The value is sent high byte first, so 0x01020304 goes out as 1, 2, 3, 4 after the opcode. ctx is
// checked here because it is dereferenced below.
PimResult ChromaSetIntegrationTime_M(DeviceContext* ctx, uint64_t ticks)
{
    if (!ctx)
        return kPimErrBadArgument;
    // The device takes four bytes; a larger value would be cut silently.
    if (ticks > 0xFFFFFFFFu)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Exchange(ctx,
                     {5, op::kSetIntegrationTime, uint8_t(ticks >> 24), uint8_t(ticks >> 16),
                      uint8_t(ticks >> 8), uint8_t(ticks)},
                     reply));
    // Reads the value back so ctx->integrationTicks holds what the device reports rather than what
    // was requested; a failed read-back is the call's result even though the set already
    // succeeded.
    return ChromaGetIntegrationTime_M(ctx, &ctx->integrationTicks);
}

PimResult ChromaMeasureRedChannel_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, op::kRedCount}, count);
}

PimResult ChromaMeasureGreenChannel_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, op::kGreenCount}, count);
}

PimResult ChromaMeasureBlueChannel_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, op::kBlueCount}, count);
}

PimResult ChromaMeasurePeriod_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, op::kPeriodCount}, count);
}

PimResult ChromaMeasurePeriod25uSecRes_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, op::kPeriodCountFine}, count);
}

// Sends the same opcode as ChromaMeasurePeriod25uSecRes_M but through QueryEchoed, which is given
// the opcode a second time and a five-byte reply length; the count comes from bytes 1 to 4.
PimResult ChromaMeasurePeriodHighRes_M(DeviceContext* ctx, uint64_t* count)
{
    if (!count)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(QueryEchoed(ctx, {1, op::kPeriodCountFine}, op::kPeriodCountFine, 5, reply));
    *count = BE32(reply.d + 1);
    return 0;
}

PimResult ChromaMeasureRedPeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t periods)
{
    return Value32(ctx, {2, op::kRedPeriods, periods}, count);
}

PimResult ChromaMeasureGreenPeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t periods)
{
    return Value32(ctx, {2, op::kGreenPeriods, periods}, count);
}

PimResult ChromaMeasureBluePeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t periods)
{
    return Value32(ctx, {2, op::kBluePeriods, periods}, count);
}

PimResult ChromaMeasureRGBPeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t red, uint8_t green,
                                   uint8_t blue)
{
    return Value32(ctx, {4, op::kRGBPeriods, red, green, blue}, count);
}

// Sends the RGB-periods frame with the same edge count in all three argument slots;
// GammaMeasureEdge_M builds an identical frame.
PimResult ChromaMeasureLumEdge_M(DeviceContext* ctx, uint64_t* count, uint8_t edges)
{
    return Value32(ctx, {4, op::kRGBPeriods, edges, edges, edges}, count);
}

PimResult GammaMeasureEdge_M(DeviceContext* ctx, uint64_t* count, uint8_t edges)
{
    return Value32(ctx, {4, op::kRGBPeriods, edges, edges, edges}, count);
}

PimResult ChromaMeasureRedPeriodW_M(DeviceContext* ctx, uint64_t* count, uint16_t edges)
{
    return Value32(ctx, {3, op::kRedEdges, Hi(edges), Lo(edges)}, count);
}

PimResult ChromaMeasureGreenPeriodW_M(DeviceContext* ctx, uint64_t* count, uint16_t edges)
{
    return Value32(ctx, {3, op::kGreenEdges, Hi(edges), Lo(edges)}, count);
}

PimResult ChromaMeasureBluePeriodW_M(DeviceContext* ctx, uint64_t* count, uint16_t edges)
{
    return Value32(ctx, {3, op::kBlueEdges, Hi(edges), Lo(edges)}, count);
}

PimResult ChromaMeasureRedChannelW_M(DeviceContext* ctx, uint8_t mode, uint64_t* count)
{
    return Value32(ctx, {2, op::kRedChannelW, mode}, count);
}

// The edge count precedes the channel byte in this frame, whereas the read-back frame below
// carries only the channel.
PimResult ChromaSetNumEdgesForMeasW_M(DeviceContext* ctx, uint8_t channel, uint16_t edges)
{
    Reply reply;
    return Exchange(ctx, {4, op::kSetNumEdges, Hi(edges), Lo(edges), channel}, reply);
}

PimResult ChromaGetNumEdgesForMeasW_M(DeviceContext* ctx, uint8_t channel, uint16_t* edges)
{
    if (!edges)
        return kPimErrBadArgument;
    Reply reply;
    // Takes a four-byte reply and reads the edge count from bytes 2 and 3.
    PIM_TRY(Query(ctx, {2, op::kGetNumEdges, channel}, 4, reply));
    *edges = BE16(reply.d + 2);
    return 0;
}

PimResult ChromaMeasureRGBEdgeW_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, op::kRGBEdges}, count);
}

// Same frame as ChromaMeasureRGBEdgeW_M, but a six-byte reply is requested so the status in byte 5
// can be returned too. Unlike ValueWithStatus, both outputs stay untouched on failure.
PimResult ChromaMeasureRGBEdgeWC5_M(DeviceContext* ctx, uint64_t* count, uint8_t* status)
{
    if (!count || !status)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Query(ctx, {1, op::kRGBEdges}, 6, reply));
    *count = BE32(reply.d + 1);
    *status = reply.d[5];
    return 0;
}

PimResult ChromaMeasureRGBEdgeTO_M(DeviceContext* ctx, uint64_t* count, uint8_t* status, uint8_t red,
                                   uint8_t green, uint8_t blue, uint8_t flag)
{
    // The three per-channel bytes and the flag ride on the red-edges opcode; the frame length 5
    // counts the opcode and the four arguments.
    return ValueWithStatus(ctx, {5, op::kRedEdges, red, green, blue, flag}, count, status);
}

PimResult ChromaGetGreenDataTO_M(DeviceContext* ctx, uint64_t* count, uint8_t* status)
{
    return ValueWithStatus(ctx, {1, op::kGreenEdges}, count, status);
}

PimResult ChromaGetBlueDataTO_M(DeviceContext* ctx, uint64_t* count, uint8_t* status)
{
    return ValueWithStatus(ctx, {1, op::kBlueEdges}, count, status);
}

PimResult ChromaTakeSingleChannelFreqMeas_M(DeviceContext* ctx, uint8_t a, uint8_t b, uint64_t* count,
                                            uint8_t* status)
{
    return ValueWithStatus(ctx, {3, op::kSingleChannelFreq, a, b}, count, status);
}

// Sends both argument bytes and returns byte 1 of a two-byte reply.
PimResult ChromaLEDControl_M(DeviceContext* ctx, uint8_t a, uint8_t b, uint8_t* value)
{
    if (!value)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Query(ctx, {3, op::kLEDControl, a, b}, 2, reply));
    *value = reply.d[1];
    return 0;
}

} // extern "C"
