// Composite readings: raw, scaled and period-scaled channel values, XYZ through
// the active matrix, averages and the LCD luminance readings.

#include "Internal.h"

namespace pim {
namespace {

// Passes of the accumulating edge reading: enough for a dim panel, bounded so
// that a sensor that sees nothing cannot hold the caller forever.
constexpr int kMaxEdgePasses = 1000;

void Zero3(double* out)
{
    if (out)
        out[0] = out[1] = out[2] = 0.0;
}

PimResult MultiplyActive(const DeviceContext* ctx, const double* rgb, double* xyz)
{
    double result[3];
    if (MatMult(ctx->activeMatrix, 3, 3, rgb, 3, 1, result) != 0 || !AllFinite(result, 3))
        return kPimErrMatrix;
    for (int i = 0; i < 3; ++i)
        xyz[i] = result[i];
    return 0;
}

bool HalvesCounts(const DeviceContext* ctx)
{
    return ctx->firmwareNumber == 519 || ctx->firmwareNumber == 520 ||
           InSet(kHalvingTypes, ctx->calibratorType);
}

// Edges (or periods) to count so that a reading lasts about the target time:
// 0 when the first reading (of one) already did.
std::uint8_t AdaptedCount(double target, std::uint64_t count)
{
    // With no count at all the first reading saw nothing, so the most a byte can ask for, 255, is
    // requested.
    if (count == 0)
        return 255;
    // A first count already at or above the target needs no second reading; a NaN target also
    // lands here, because the comparison fails.
    if (!(target > double(count)))
        return 0;
    // Target over count, plus 0.5: target 1000 and first count 300 give m = 3.83, and target 1000
    // with count 1500 has already returned 0 above.
    const double m = target / double(count) + 0.5;
    if (!(m > 1.0))
        return 0;
    // Ratios above 255 clip to 255, because the count travels as one byte to the period and edge
    // commands.
    return m > 255.0 ? 255 : Saturate<std::uint8_t>(m);
}

// Channel 0 maps to red and 1 to green; every other value, not only 2, maps to blue.
PimResult ChannelPeriod(DeviceContext* ctx, int channel, std::uint64_t* count, std::uint8_t n)
{
    switch (channel) {
    case 0:
        return ChromaMeasureRedPeriod_M(ctx, count, n);
    case 1:
        return ChromaMeasureGreenPeriod_M(ctx, count, n);
    default:
        return ChromaMeasureBluePeriod_M(ctx, count, n);
    }
}

// The LCD reading of one channel through its period command.
PimResult LcdChannel(DeviceContext* ctx, int channel, double* value)
{
    if (!ctx || !value)
        return kPimErrBadArgument;
    double tick = 0.0;
    // The tick length is fetched before any measurement, so a failure there leaves the counts and
    // periodsPerChannel untouched.
    PIM_TRY(TickLength(ctx, &tick));
    std::uint8_t n = 1;
    // periodsPerChannel always holds the period count of the last reading sent, so it is reset to
    // 1 before the first one.
    ctx->periodsPerChannel[channel] = 1;
    std::uint64_t count = 0;
    PIM_TRY(ChannelPeriod(ctx, channel, &count, n));
    // The second, longer reading replaces the first only when the first count fell short of
    // lcdTargetCount.
    const std::uint8_t adapted = AdaptedCount(ctx->lcdTargetCount, count);
    if (adapted != 0) {
        n = adapted;
        ctx->periodsPerChannel[channel] = n;
        PIM_TRY(ChannelPeriod(ctx, channel, &count, n));
    }
    // No complete period: no light to measure, not an infinite one.
    if (count == 0)
        return kPimErrDeviceTimeout;
    double c = double(count);
    // On USB single-channel devices the red count is halved before it becomes a period; green and
    // blue are used as counted.
    if (channel == 0 && IsUsbSingleChannel(ctx))
        c /= 2.0;
    // v is the time of one period, the count per period times the tick: count 4000 over n = 4 with
    // tick 1e-6 gives v = 0.001, so 1/v = 1000 before the dark current is taken off.
    const double v = c / n * tick;
    // A reading below the channel's dark current is clamped to zero rather than reported as
    // negative.
    const double result = 1.0 / v - ctx->darkCurrent[channel];
    *value = result > 0.0 ? result : 0.0;
    return 0;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

// Which channels are read and where they land depends on calibratorType. For unlisted types the
// function returns 0 and leaves counts as the caller passed them.
PimResult ChromaMeasureRawData_M(DeviceContext* ctx, uint64_t counts[3])
{
    if (!ctx || !counts)
        return kPimErrBadArgument;
    switch (ctx->calibratorType) {
    case 2:
    case 3:
    case 4:
    case 7:
    case 19:
    case 20:
    case 22:
    case 25:
    case 27:
        PIM_TRY(ChromaMeasureRedChannel_M(ctx, &counts[0]));
        PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &counts[1]));
        return ChromaMeasureBlueChannel_M(ctx, &counts[2]);
    case 5:
    case 6:
        // Types 5 and 6 read only green, into counts[0]; counts[1] and counts[2] are not written.
        return ChromaMeasureGreenChannel_M(ctx, &counts[0]);
    case 16:
        for (uint8_t channel = 1; channel <= 3; ++channel) {
            Reply reply;
            // Each of the channels 1 to 3 is fetched with its own echoed query, so a failure on
            // one channel leaves the later entries unwritten.
            PIM_TRY(QueryEchoed(ctx, {1, channel}, channel, 5, reply));
            // The count is read from the reply bytes starting at the second one, reply.d + 1.
            counts[channel - 1] = BE32(reply.d + 1);
        }
        return 0;
    case 21: {
        // On type 21 the red reading is taken and thrown away; only the green reading reaches
        // counts[0].
        uint64_t ignored = 0;
        PIM_TRY(ChromaMeasureRedChannel_M(ctx, &ignored));
        return ChromaMeasureGreenChannel_M(ctx, &counts[0]);
    }
    default:
        return 0;
    }
}

PimResult ChromaMeasureRGBScaled_M(DeviceContext* ctx, double rgb[3])
{
    if (!ctx || !rgb)
        return kPimErrBadArgument;
    // A zero integration time would divide by zero in the scaling below. rgb is zeroed so that a
    // caller that ignores the error still sees no stale values.
    if (ctx->integrationTicks == 0) {
        Zero3(rgb);
        return kPimErrNoIntegrationTime;
    }
    // The raw counts go straight into ctx->rawCounts, so a failure on green or blue leaves red
    // (and green) already updated.
    PIM_TRY(ChromaMeasureRedChannel_M(ctx, &ctx->rawCounts[0]));
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[1]));
    PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->rawCounts[2]));
    // Default scaling is count times the reference count over the ticks: raw 5000, reference 1000
    // and ticks 2000 give 2500.
    const double ticks = double(ctx->integrationTicks);
    const bool halve = HalvesCounts(ctx);
    for (int i = 0; i < 3; ++i) {
        double v = double(ctx->rawCounts[i]);
        if (halve)
            v /= 2.0;
        // PLL types use the unhalved raw count as the scaled value. They set bit i of
        // saturationFlags once the count reaches saturationLimits[i]. The bits are only ever set
        // here, so they accumulate until ChromaResetCalHeaderMeasData_M clears them.
        if (InSet(kPllTypes, ctx->calibratorType)) {
            // The count is compared as a signed 64-bit value against the signed limit.
            if (int64_t(ctx->rawCounts[i]) >= ctx->saturationLimits[i])
                ctx->saturationFlags |= uint8_t(1u << i);
            ctx->scaledRGB[i] = double(ctx->rawCounts[i]);
        } else if (ctx->calibratorType == 7)
            ctx->scaledRGB[i] = v / (ticks * ctx->clockPeriod);
        else
            ctx->scaledRGB[i] = v * double(ctx->referenceCounts[i]) / ticks;
    }
    for (int i = 0; i < 3; ++i)
        rgb[i] = ctx->scaledRGB[i];
    return 0;
}

// Same result as ChromaMeasureRGBScaled_M; the averaging in ChromaMeasureXYZAvg_M goes through
// this entry.
PimResult ChromaMeasureRGBScaledEx_M(DeviceContext* ctx, double rgb[3])
{
    return ChromaMeasureRGBScaled_M(ctx, rgb);
}

// Works like the scaled reading, with three differences. It serves only kScaledWTypes and reads
// red through the W command, passing 2 for type 27 and 1 otherwise. Halving follows kHalvingTypes
// only, not the firmware number. Every channel is scaled by reference count over ticks, with no
// PLL or type 7 branch.
PimResult ChromaMeasureRGBScaledW_M(DeviceContext* ctx, double rgb[3])
{
    if (!ctx || !rgb)
        return kPimErrBadArgument;
    if (!InSet(kScaledWTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    if (ctx->integrationTicks == 0) {
        Zero3(rgb);
        return kPimErrNoIntegrationTime;
    }
    PIM_TRY(ChromaMeasureRedChannelW_M(ctx, ctx->calibratorType == 27 ? 2 : 1, &ctx->rawCounts[0]));
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[1]));
    PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->rawCounts[2]));
    const double ticks = double(ctx->integrationTicks);
    const bool halve = InSet(kHalvingTypes, ctx->calibratorType);
    for (int i = 0; i < 3; ++i) {
        double v = double(ctx->rawCounts[i]);
        if (halve)
            v /= 2.0;
        ctx->scaledRGB[i] = v * double(ctx->referenceCounts[i]) / ticks;
        rgb[i] = ctx->scaledRGB[i];
    }
    return 0;
}

PimResult ChromaMeasureXYZ_M(DeviceContext* ctx, double xyz[3])
{
    if (!ctx || !xyz)
        return kPimErrBadArgument;
    double rgb[3];
    // rgb here is scratch; the matrix product reads ctx->scaledRGB, which the scaled reading has
    // just filled with the same values.
    PIM_TRY(ChromaMeasureRGBScaled_M(ctx, rgb));
    return MultiplyActive(ctx, ctx->scaledRGB, xyz);
}

PimResult ChromaMeasureXYZW_M(DeviceContext* ctx, double xyz[3])
{
    if (!ctx || !xyz)
        return kPimErrBadArgument;
    double rgb[3];
    PIM_TRY(ChromaMeasureRGBScaledW_M(ctx, rgb));
    return MultiplyActive(ctx, ctx->scaledRGB, xyz);
}

// Each channel's period count over n periods becomes a frequency, referencePeriods[i] / (count / n
// × tick). For example, count 3000 over n = 3 at tick 1e-6 gives 1000 × referencePeriods[i].
PimResult ChromaMeasureRGBbyPeriodScaled_M(DeviceContext* ctx, double rgb[3], uint8_t red, uint8_t green,
                                           uint8_t blue)
{
    if (!ctx || !rgb)
        return kPimErrBadArgument;
    if (ctx->integrationTicks == 0)
        return kPimErrNoIntegrationTime;
    const uint8_t n[3] = {red, green, blue};
    // A zero period count per channel would divide by zero below.
    if (n[0] == 0 || n[1] == 0 || n[2] == 0)
        return kPimErrBadArgument;
    double tick = 0.0;
    PIM_TRY(TickLength(ctx, &tick));
    // periodsPerChannel is set before any reading, so after a failed reading it holds the
    // requested counts while periodCounts may be only partly updated.
    for (int i = 0; i < 3; ++i)
        ctx->periodsPerChannel[i] = n[i];
    for (int i = 0; i < 3; ++i)
        PIM_TRY(ChannelPeriod(ctx, i, &ctx->periodCounts[i], n[i]));
    // The check runs only after all three channels were measured; on a zero count rgb and
    // periodScaledRGB keep their earlier values.
    for (int i = 0; i < 3; ++i)
        if (ctx->periodCounts[i] == 0)
            return kPimErrDeviceTimeout;
    for (int i = 0; i < 3; ++i) {
        ctx->periodScaledRGB[i] = ctx->referencePeriods[i] / (double(ctx->periodCounts[i]) / n[i] * tick);
        rgb[i] = ctx->periodScaledRGB[i];
    }
    return 0;
}

PimResult ChromaMeasureXYZbyPeriod_M(DeviceContext* ctx, double xyz[3], uint8_t red, uint8_t green,
                                     uint8_t blue)
{
    if (!ctx || !xyz)
        return kPimErrBadArgument;
    double rgb[3];
    PIM_TRY(ChromaMeasureRGBbyPeriodScaled_M(ctx, rgb, red, green, blue));
    return MultiplyActive(ctx, ctx->periodScaledRGB, xyz);
}

// Takes count scaled readings, averages them element by element (10, 12 and 14 on one channel give
// 12), and stores the mean in scaledRGB and rgb. The mean then goes through the active matrix.
PimResult ChromaMeasureXYZAvg_M(DeviceContext* ctx, double xyz[3], double rgb[3], uint16_t count)
{
    if (!ctx || !xyz || !rgb)
        return kPimErrBadArgument;
    // A count of 0 would divide the sums by zero.
    if (count < 1)
        return kPimErrBadArgument;
    double sum[3] = {0.0, 0.0, 0.0};
    for (uint16_t k = 0; k < count; ++k) {
        double one[3];
        PIM_TRY(ChromaMeasureRGBScaledEx_M(ctx, one));
        for (int i = 0; i < 3; ++i)
            sum[i] += one[i];
    }
    for (int i = 0; i < 3; ++i) {
        ctx->scaledRGB[i] = sum[i] / count;
        rgb[i] = ctx->scaledRGB[i];
    }
    return MultiplyActive(ctx, ctx->scaledRGB, xyz);
}

// The raw channel counts are averaged with no halving, reference or tick scaling, and that mean is
// what lands in scaledRGB and rgb.
PimResult ChromaMeasureRGBAvg_M(DeviceContext* ctx, double rgb[3])
{
    if (!ctx || !rgb)
        return kPimErrBadArgument;
    if (ctx->integrationTicks == 0) {
        Zero3(rgb);
        return kPimErrNoIntegrationTime;
    }
    // numMeasToAvg of 0 would divide the sums by zero.
    if (ctx->numMeasToAvg < 1)
        return kPimErrBadArgument;
    double sum[3] = {0.0, 0.0, 0.0};
    for (uint16_t k = 0; k < ctx->numMeasToAvg; ++k) {
        uint64_t c[3];
        PIM_TRY(ChromaMeasureRedChannel_M(ctx, &c[0]));
        PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &c[1]));
        PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &c[2]));
        for (int i = 0; i < 3; ++i)
            sum[i] += double(c[i]);
    }
    for (int i = 0; i < 3; ++i) {
        ctx->scaledRGB[i] = sum[i] / ctx->numMeasToAvg;
        rgb[i] = ctx->scaledRGB[i];
    }
    return 0;
}

// Takes one luminance edge reading, then a longer one if the first fell short of lcdTargetCount,
// and turns count per edge into a frequency. No dark current is subtracted here; the luminance
// wrappers do that.
PimResult ChromaMeasureLCDLumEdge_M(DeviceContext* ctx, double* luminance)
{
    if (!ctx || !luminance)
        return kPimErrBadArgument;
    double tick = 0.0;
    PIM_TRY(TickLength(ctx, &tick));
    ctx->edgesPerChannel[0] = 1;
    PIM_TRY(ChromaMeasureLumEdge_M(ctx, &ctx->edgeCounts[0], 1));
    const uint8_t n = AdaptedCount(ctx->lcdTargetCount, ctx->edgeCounts[0]);
    if (n != 0) {
        ctx->edgesPerChannel[0] = n;
        PIM_TRY(ChromaMeasureLumEdge_M(ctx, &ctx->edgeCounts[0], n));
    }
    if (ctx->edgeCounts[0] == 0)
        return kPimErrDeviceTimeout;
    double value = double(ctx->edgeCounts[0]);
    // The count is doubled except on USB single-channel devices, whereas the period readings halve
    // only on those devices.
    if (!IsUsbSingleChannel(ctx))
        value *= 2.0;
    // Count 2000 over 4 edges on a device that is not single-channel: 4000 / 4 × 1e-6 = 0.001, so
    // the luminance is 1000.
    value = value / ctx->edgesPerChannel[0] * tick;
    ctx->lcdValues[0] = 1.0 / value;
    *luminance = ctx->lcdValues[0];
    return 0;
}

PimResult ChromaMeasureLCDLum_M(DeviceContext* ctx, double* luminance)
{
    return ChromaMeasureLCDLumEdge_M(ctx, luminance);
}

PimResult ChromaMeasureLCDLumPeriod_M(DeviceContext* ctx, double* luminance)
{
    if (!ctx || !luminance)
        return kPimErrBadArgument;
    double tick = 0.0;
    PIM_TRY(TickLength(ctx, &tick));
    // Types 13 and 14 time the red channel; every other type times green.
    const bool red = ctx->calibratorType == 13 || ctx->calibratorType == 14;
    const auto measure = [&](uint8_t n) {
        return red ? ChromaMeasureRedPeriod_M(ctx, &ctx->periodCounts[0], n)
                   : ChromaMeasureGreenPeriod_M(ctx, &ctx->periodCounts[0], n);
    };
    ctx->periodsPerChannel[0] = 1;
    PIM_TRY(measure(1));
    const uint8_t n = AdaptedCount(ctx->lcdTargetCount, ctx->periodCounts[0]);
    if (n != 0) {
        ctx->periodsPerChannel[0] = n;
        PIM_TRY(measure(n));
    }
    if (ctx->periodCounts[0] == 0)
        return kPimErrDeviceTimeout;
    double value = double(ctx->periodCounts[0]);
    if (IsUsbSingleChannel(ctx))
        value /= 2.0;
    value = value / ctx->periodsPerChannel[0] * tick;
    // The result is kept in periodScaledRGB[0], not in lcdValues like the edge readings.
    ctx->periodScaledRGB[0] = 1.0 / value;
    *luminance = ctx->periodScaledRGB[0];
    return 0;
}

PimResult ChromaMeasureLCDLumEdgeEx_M(DeviceContext* ctx, double* luminance)
{
    if (!ctx || !luminance)
        return kPimErrBadArgument;
    double tick = 0.0;
    PIM_TRY(TickLength(ctx, &tick));
    ctx->edgesPerChannel[0] = 1;
    PIM_TRY(ChromaMeasureLumEdge_M(ctx, &ctx->edgeCounts[0], 1));
    // edgeSumCount counts the accumulated passes and stays 0 when the first reading already
    // reached the target.
    ctx->edgeSumCount = 0;
    const uint64_t c = ctx->edgeCounts[0];
    double total = double(c);
    double edges = 1.0;
    // This is the same adaptation as AdaptedCount, written out: a first count of 0 asks for 255
    // edges.
    const double m = c == 0 ? 255.0 : ctx->lcdTargetCount / double(c) + 0.5;
    // When adapting, the first reading is discarded and the total is built only from passes of n
    // edges each. The loop stops once it reaches 90% of lcdTargetCount or after kMaxEdgePasses
    // passes.
    if (double(c) < ctx->lcdTargetCount && m > 1.0) {
        const uint8_t n = m > 255.0 ? 255 : Saturate<uint8_t>(m);
        ctx->edgesPerChannel[0] = n;
        total = 0.0;
        edges = 0.0;
        for (int pass = 0; pass < kMaxEdgePasses && total < 0.9 * ctx->lcdTargetCount; ++pass) {
            PIM_TRY(ChromaMeasureLumEdge_M(ctx, &ctx->edgeCounts[0], n));
            // A pass that saw no edge means no light: stop rather than spin.
            if (ctx->edgeCounts[0] == 0)
                break;
            ++ctx->edgeSumCount;
            edges += n;
            total += double(ctx->edgeCounts[0]);
        }
    }
    // The total stays 0 only when the first accumulating pass saw no edge, or when the first
    // reading was 0 and no adaptation ran.
    if (total <= 0.0 || edges <= 0.0)
        return kPimErrDeviceTimeout;
    // Doubling after the division gives the same number as doubling the count first, as the plain
    // edge reading does.
    double value = total / edges * tick;
    if (!IsUsbSingleChannel(ctx))
        value *= 2.0;
    ctx->lcdValues[0] = 1.0 / value;
    *luminance = ctx->lcdValues[0];
    return 0;
}

// The red, green and blue LCD readings differ only in the channel index passed to LcdChannel.
PimResult ChromaMeasureLCDRed_M(DeviceContext* ctx, double* value)
{
    return LcdChannel(ctx, 0, value);
}

PimResult ChromaMeasureLCDGreen_M(DeviceContext* ctx, double* value)
{
    return LcdChannel(ctx, 1, value);
}

PimResult ChromaMeasureLCDBlue_M(DeviceContext* ctx, double* value)
{
    return LcdChannel(ctx, 2, value);
}

// Yxyz holds Y followed by the chromaticities x, y and z, which sum to 1. XYZ (20, 30, 50) gives Y
// 30, x 0.2, y 0.3, z 0.5.
PimResult ChromaConvertRGBToYxyThroughMatrix_M(DeviceContext* ctx, const double rgb[3], double Yxyz[4])
{
    if (!ctx || !rgb || !Yxyz)
        return kPimErrBadArgument;
    double xyz[3];
    PIM_TRY(MultiplyActive(ctx, rgb, xyz));
    const double sum = xyz[0] + xyz[1] + xyz[2];
    Yxyz[0] = xyz[1];
    // With a zero sum, Y is still written, the chromaticities are zeroed and the error is
    // returned.
    if (sum == 0.0) {
        Yxyz[1] = Yxyz[2] = Yxyz[3] = 0.0;
        return kPimErrZeroTristimulus;
    }
    Yxyz[1] = xyz[0] / sum;
    Yxyz[2] = xyz[1] / sum;
    Yxyz[3] = 1.0 - Yxyz[1] - Yxyz[2];
    return 0;
}

PimResult ChromaDetermineEquivalentRGBValuesEx_M(DeviceContext* ctx, const double xyz[3], double rgb[3])
{
    if (!ctx || !xyz || !rgb)
        return kPimErrBadArgument;
    double inverse[9];
    // The inversion works on a copy, so ctx->activeMatrix is left as it was.
    std::memcpy(inverse, ctx->activeMatrix, sizeof inverse);
    Invert(inverse, 3);
    double result[3];
    // A singular matrix has no inverse: its non-finite elements are no answer.
    if (!AllFinite(inverse, 9) || MatMult(inverse, 3, 3, xyz, 3, 1, result) != 0 || !AllFinite(result, 3))
        return kPimErrMatrix;
    for (int i = 0; i < 3; ++i)
        rgb[i] = result[i];
    return 0;
}

PimResult ChromaDetermineEquivalentRGBValues_M(DeviceContext* ctx, double rgb[3], double X, double Y,
                                               double Z)
{
    const double xyz[3] = {X, Y, Z};
    return ChromaDetermineEquivalentRGBValuesEx_M(ctx, xyz, rgb);
}

// Only measurement results, counts, step counters and flags are zeroed. Calibration data such as
// darkCurrent, the matrices and the reference counts are not touched. timeoutSeconds is set back
// to 255 rather than 0.
PimResult ChromaResetCalHeaderMeasData_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    std::memset(ctx->rawCounts, 0, sizeof ctx->rawCounts);
    std::memset(ctx->edgeCounts, 0, sizeof ctx->edgeCounts);
    std::memset(ctx->periodCounts, 0, sizeof ctx->periodCounts);
    std::memset(ctx->progressiveCounts, 0, sizeof ctx->progressiveCounts);
    std::memset(ctx->scaledRGB, 0, sizeof ctx->scaledRGB);
    std::memset(ctx->lcdValues, 0, sizeof ctx->lcdValues);
    std::memset(ctx->periodScaledRGB, 0, sizeof ctx->periodScaledRGB);
    std::memset(ctx->reserved840, 0, sizeof ctx->reserved840);
    std::memset(ctx->periodsPerChannel, 0, sizeof ctx->periodsPerChannel);
    std::memset(ctx->edgesPerChannel, 0, sizeof ctx->edgesPerChannel);
    std::memset(ctx->progressiveSteps, 0, sizeof ctx->progressiveSteps);
    std::memset(ctx->seqEdgeCounts, 0, sizeof ctx->seqEdgeCounts);
    std::memset(ctx->edgeCountsW, 0, sizeof ctx->edgeCountsW);
    std::memset(ctx->timeoutFlags, 0, sizeof ctx->timeoutFlags);
    std::memset(ctx->simW4Words, 0, sizeof ctx->simW4Words);
    std::memset(ctx->simW4Counts, 0, sizeof ctx->simW4Counts);
    ctx->saturationFlags = 0;
    ctx->timeoutWarning = 0;
    ctx->timeoutSeconds = 255;
    return 0;
}

} // extern "C"
