// Single-command readings of the three-channel and single-channel colorimeters.
// A value reaches the caller only with result 0.

#include "Internal.h"

namespace pim {
namespace {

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
    const PimResult r = Query(ctx, frame, 6, reply);
    // The zeroed reply decodes to 0 and status 0 when the transfer failed.
    *out = r == 0 ? BE32(reply.d + 1) : 0;
    *status = r == 0 ? reply.d[5] : 0;
    return r;
}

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
    return Value32(ctx, {1, 6}, ticks);
}

PimResult ChromaSetIntegrationTime_M(DeviceContext* ctx, uint64_t ticks)
{
    if (!ctx)
        return kPimErrBadArgument;
    // The device takes four bytes; a larger value would be cut silently.
    if (ticks > 0xFFFFFFFFu)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Exchange(
        ctx, {5, 5, uint8_t(ticks >> 24), uint8_t(ticks >> 16), uint8_t(ticks >> 8), uint8_t(ticks)}, reply));
    return ChromaGetIntegrationTime_M(ctx, &ctx->integrationTicks);
}

PimResult ChromaMeasureRedChannel_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, 1}, count);
}

PimResult ChromaMeasureGreenChannel_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, 2}, count);
}

PimResult ChromaMeasureBlueChannel_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, 3}, count);
}

PimResult ChromaMeasurePeriod_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, 4}, count);
}

PimResult ChromaMeasurePeriod25uSecRes_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, 9}, count);
}

PimResult ChromaMeasurePeriodHighRes_M(DeviceContext* ctx, uint64_t* count)
{
    if (!count)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(QueryEchoed(ctx, {1, 9}, 9, 5, reply));
    *count = BE32(reply.d + 1);
    return 0;
}

PimResult ChromaMeasureRedPeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t periods)
{
    return Value32(ctx, {2, 10, periods}, count);
}

PimResult ChromaMeasureGreenPeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t periods)
{
    return Value32(ctx, {2, 11, periods}, count);
}

PimResult ChromaMeasureBluePeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t periods)
{
    return Value32(ctx, {2, 12, periods}, count);
}

PimResult ChromaMeasureRGBPeriod_M(DeviceContext* ctx, uint64_t* count, uint8_t red, uint8_t green,
                                   uint8_t blue)
{
    return Value32(ctx, {4, 13, red, green, blue}, count);
}

PimResult ChromaMeasureLumEdge_M(DeviceContext* ctx, uint64_t* count, uint8_t edges)
{
    return Value32(ctx, {4, 13, edges, edges, edges}, count);
}

PimResult GammaMeasureEdge_M(DeviceContext* ctx, uint64_t* count, uint8_t edges)
{
    return Value32(ctx, {4, 13, edges, edges, edges}, count);
}

PimResult ChromaMeasureRedPeriodW_M(DeviceContext* ctx, uint64_t* count, uint16_t edges)
{
    return Value32(ctx, {3, 16, Hi(edges), Lo(edges)}, count);
}

PimResult ChromaMeasureGreenPeriodW_M(DeviceContext* ctx, uint64_t* count, uint16_t edges)
{
    return Value32(ctx, {3, 17, Hi(edges), Lo(edges)}, count);
}

PimResult ChromaMeasureBluePeriodW_M(DeviceContext* ctx, uint64_t* count, uint16_t edges)
{
    return Value32(ctx, {3, 18, Hi(edges), Lo(edges)}, count);
}

PimResult ChromaMeasureRedChannelW_M(DeviceContext* ctx, uint8_t mode, uint64_t* count)
{
    return Value32(ctx, {2, 19, mode}, count);
}

PimResult ChromaSetNumEdgesForMeasW_M(DeviceContext* ctx, uint8_t channel, uint16_t edges)
{
    Reply reply;
    return Exchange(ctx, {4, 20, Hi(edges), Lo(edges), channel}, reply);
}

PimResult ChromaGetNumEdgesForMeasW_M(DeviceContext* ctx, uint8_t channel, uint16_t* edges)
{
    if (!edges)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Query(ctx, {2, 21, channel}, 4, reply));
    *edges = BE16(reply.d + 2);
    return 0;
}

PimResult ChromaMeasureRGBEdgeW_M(DeviceContext* ctx, uint64_t* count)
{
    return Value32(ctx, {1, 22}, count);
}

PimResult ChromaMeasureRGBEdgeWC5_M(DeviceContext* ctx, uint64_t* count, uint8_t* status)
{
    if (!count || !status)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Query(ctx, {1, 22}, 6, reply));
    *count = BE32(reply.d + 1);
    *status = reply.d[5];
    return 0;
}

PimResult ChromaMeasureRGBEdgeTO_M(DeviceContext* ctx, uint64_t* count, uint8_t* status, uint8_t red,
                                   uint8_t green, uint8_t blue, uint8_t flag)
{
    return ValueWithStatus(ctx, {5, 16, red, green, blue, flag}, count, status);
}

PimResult ChromaGetGreenDataTO_M(DeviceContext* ctx, uint64_t* count, uint8_t* status)
{
    return ValueWithStatus(ctx, {1, 17}, count, status);
}

PimResult ChromaGetBlueDataTO_M(DeviceContext* ctx, uint64_t* count, uint8_t* status)
{
    return ValueWithStatus(ctx, {1, 18}, count, status);
}

PimResult ChromaTakeSingleChannelFreqMeas_M(DeviceContext* ctx, uint8_t a, uint8_t b, uint64_t* count,
                                            uint8_t* status)
{
    return ValueWithStatus(ctx, {3, 23, a, b}, count, status);
}

PimResult ChromaLEDControl_M(DeviceContext* ctx, uint8_t a, uint8_t b, uint8_t* value)
{
    if (!value)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Query(ctx, {3, 24, a, b}, 2, reply));
    *value = reply.d[1];
    return 0;
}

} // extern "C"
