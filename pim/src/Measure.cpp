// Automatic, refresh-synchronised and averaged Yxy measurement, the LCD
// simultaneous-period method, the edge-timing method and the G5 dispatch; the
// channel-value formulas and the conversion to Yxy that every method shares.

#include "Internal.h"

namespace pim {
namespace {

// Measures colour as Yxy by turning channel readings into scaled channel values and passing them
// through ToYxy, which multiplies them by the context's activeMatrix. Each channel has two
// readings: a frequency count over the integration time (FrequencyValue) and a timed run of edges
// (PeriodValue). In the mixed methods, a dim channel, whose count is at most 0.75 of
// numPeriodsToMeasure, switches to edge timing, with AdaptCount raising its edge count toward
// lcdTargetCount. Synchronise and pimMeasMonFreqAndSetIntTime_M set the integration time from the
// display refresh and keep that state in measureFlags (kKnownFlag, kLockFlag), monitorFrequency
// and numPeriodsToMeasure. The entry points choose a method by calibratorType and
// activeCalibration, and leave rawCounts, edgeCounts and scaledRGB in the context.
constexpr TypeSet kRefreshTypes = Types({3, 4, 7, 9, 10, 11, 16, 17, 19, 20, 23, 24, 26, 27});
constexpr TypeSet kLcdSimTypes = Types({4, 9, 19, 20}) | Range(22, 27);
constexpr TypeSet kG5Types = Types({19, 20}) | Range(22, 27);

PimResult RefreshReadings(DeviceContext* ctx, double* sum, bool* found)
{
    // A monitorPeriods of zero still takes one reading; types below 4 use the low-resolution
    // period counter.
    const unsigned readings = ctx->monitorPeriods ? ctx->monitorPeriods : 1;
    *sum = 0.0;
    *found = true;
    for (unsigned i = 0; i < readings; ++i) {
        std::uint64_t p = 0;
        if (ctx->calibratorType < 4)
            PIM_TRY(ChromaMeasurePeriod_M(ctx, &p));
        else
            PIM_TRY(ChromaMeasurePeriodHighRes_M(ctx, &p));
        // A zero period means no refresh was seen. found is cleared and success is returned with a
        // partial sum, so callers must test found before using sum.
        if (p == 0) {
            *found = false;
            return 0;
        }
        *sum += double(p);
    }
    return 0;
}

PimResult SetTicks(DeviceContext* ctx, double ticks)
{
    // Out of the 32-bit register (or not a number): no integration time to set.
    if (!(ticks >= 0.0) || ticks > 4294967295.0)
        return kPimErrBadArgument;
    // The cast truncates, so callers add 0.5 beforehand to round to the nearest tick.
    return ChromaSetIntegrationTime_M(ctx, std::uint64_t(ticks));
}

// Simultaneous period reading of all three channels with counts n.
PimResult SimultaneousPeriods(DeviceContext* ctx, const std::uint8_t n[3])
{
    PIM_TRY(ChromaMeasureRGBPeriod_M(ctx, &ctx->edgeCounts[0], n[0], n[1], n[2]));
    // The combined period call is handed only the red slot; green and blue are read back after it.
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->edgeCounts[1]));
    return ChromaMeasureBlueChannel_M(ctx, &ctx->edgeCounts[2]);
}

} // namespace

PimResult EdgeTiming(DeviceContext* ctx, const std::uint16_t e[3])
{
    // Each channel's edge count is written to the device before the combined edge measurement, and
    // the counts used are kept in edgeCountsW.
    for (int c = 0; c < 3; ++c)
        PIM_TRY(ChromaSetNumEdgesForMeasW_M(ctx, std::uint8_t(c), e[c]));
    PIM_TRY(ChromaMeasureRGBEdgeW_M(ctx, &ctx->edgeCounts[0]));
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->edgeCounts[1]));
    PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->edgeCounts[2]));
    for (int c = 0; c < 3; ++c)
        ctx->edgeCountsW[c] = e[c];
    return 0;
}

// A channel whose timing ran into its time-out value reports that value.
void CheckTimeouts(DeviceContext* ctx)
{
    // The flag is only ever set here, never cleared.
    for (int c = 0; c < 3; ++c)
        if (ctx->edgeCounts[c] == ctx->eeprom.timeouts[c])
            ctx->timeoutWarning = 1;
}

PimResult TimeoutResult(const DeviceContext* ctx, PimResult result)
{
    // Only a successful result becomes kPimErrDeviceTimeout, and only when warnings are enabled;
    // an earlier error passes through unchanged.
    if (result == 0 && ctx->timeoutWarning && ctx->timeoutWarningsEnabled)
        return kPimErrDeviceTimeout;
    return result;
}

namespace {

PimResult SimW(DeviceContext* ctx, std::int32_t units, dYxy* out)
{
    // A first pass times one edge per channel to learn each channel's period.
    std::uint16_t e[3] = {1, 1, 1};
    PIM_TRY(EdgeTiming(ctx, e));
    const std::uint64_t limit = ctx->simModeNumEdges ? ctx->simModeNumEdges : 1;
    bool changed = false;
    for (int c = 0; c < 3; ++c) {
        // Only channels whose period is shorter than lcdTargetCount get more edges. Target 1000
        // and period 120 give an AdaptCount of 8, capped by simModeNumEdges (zero meaning 1).
        if (!(ctx->lcdTargetCount > double(ctx->edgeCounts[c])))
            continue;
        const std::uint64_t k = AdaptCount(ctx->lcdTargetCount, ctx->edgeCounts[c], limit);
        if (k != 1) {
            e[c] = std::uint16_t(k);
            changed = true;
        }
    }
    // The second pass runs only when some count changed; the values then divide by the edges
    // actually timed.
    if (changed)
        PIM_TRY(EdgeTiming(ctx, e));
    CheckTimeouts(ctx);
    for (int c = 0; c < 3; ++c)
        ctx->scaledRGB[c] = PeriodValue(ctx, c, ctx->edgeCounts[c], e[c]);
    return TimeoutResult(ctx, ToYxy(ctx, ctx->scaledRGB, units, out));
}

// Frequency counting with edge timing for the dim channels (methods 4 and 5).
PimResult Crt(DeviceContext* ctx, std::int32_t units, dYxy* out)
{
    // The red read takes syncMode; green and blue are read back afterwards into rawCounts.
    PIM_TRY(ChromaMeasureRedChannelW_M(ctx, std::uint8_t(ctx->syncMode), &ctx->rawCounts[0]));
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[1]));
    PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->rawCounts[2]));
    const double th = double(ctx->numPeriodsToMeasure) * 0.75;
    bool low[3];
    std::uint16_t e[3] = {1, 1, 1};
    const double seconds = double(ctx->integrationTicks) * ctx->clockPeriod;
    bool anyLow = false;
    for (int c = 0; c < 3; ++c) {
        // A count at or below 0.75 * numPeriodsToMeasure marks the channel dim: with 100 periods,
        // 75 counts is dim and 76 is not.
        low[c] = th >= double(ctx->rawCounts[c]);
        if (!low[c])
            continue;
        anyLow = true;
        double edges = 0.0;
        // The edges to time are twice the channel's frequency times lcdTargetCount ticks of
        // tickLength, plus 0.5. 5000 Hz, target 1000 and tickLength 1e-7 give 2 * 5000 * 1e-4 +
        // 0.5 = 1.5. With no integration time the estimate stays 0.
        if (seconds > 0.0)
            edges =
                2.0 * (double(ctx->rawCounts[c]) / seconds) * (ctx->lcdTargetCount * ctx->tickLength) + 0.5;
        // The count register is 16 bits wide; nothing seen still times one edge.
        e[c] = std::uint16_t(Saturate<std::uint64_t>(edges) & 0xFFFF);
        if (e[c] == 0)
            e[c] = 1;
    }
    if (anyLow) {
        PIM_TRY(EdgeTiming(ctx, e));
        CheckTimeouts(ctx);
    }
    // Types 23, 24 and 26 weight frequency counts by 1, all other types by 0.5.
    const double h = InSet(Types({23, 24, 26}), ctx->calibratorType) ? 1.0 : 0.5;
    for (int c = 0; c < 3; ++c) {
        double v;
        if (low[c]) {
            // A dim channel uses the edge timing done above: referencePeriods[c] times the edges,
            // over twice the timed count in seconds.
            const double denominator = double(2 * ctx->edgeCounts[c]) / e[c] * ctx->tickLength;
            v = denominator > 0.0 ? ctx->referencePeriods[c] / denominator : 0.0;
        } else {
            v = FrequencyValue(ctx, c, ctx->rawCounts[c], h);
        }
        // The dark value is subtracted and the result floored at 0.0001, as PeriodValue does.
        ctx->scaledRGB[c] = std::max(0.0001, v - ctx->darkCurrent[c]);
    }
    return TimeoutResult(ctx, ToYxy(ctx, ctx->scaledRGB, units, out));
}

} // namespace

double HalvingFactor(const DeviceContext* ctx)
{
    // Gives 0.5 for kHalvingTypes and for firmware 519 or 520, otherwise 1; ThreeChannelMeasure
    // applies it to frequency counts.
    return (InSet(kHalvingTypes, ctx->calibratorType) || ctx->firmwareNumber == 519 ||
            ctx->firmwareNumber == 520)
               ? 0.5
               : 1.0;
}

double FrequencyValue(const DeviceContext* ctx, int c, std::uint64_t count, double h)
{
    // Counts are scaled by referenceCounts[c] per integration tick: 6000 counts, h 0.5,
    // referenceCounts 2000 and 1000 ticks give 6000 * 0.5 * 2 = 6000. integrationTicks must be
    // non-zero; ThreeChannelMeasure checks this first.
    const double scale = double(ctx->referenceCounts[c]) / double(ctx->integrationTicks);
    return double(count) * h * scale;
}

double PeriodValue(const DeviceContext* ctx, int c, std::uint64_t period, double n)
{
    // The value is referencePeriods[c] * n / (2 * period * tickLength) minus the dark value.
    // Period 500, n 2 and tickLength 1e-6 give a denominator of 5e-4, so a reference of 1 yields
    // 2000 before subtraction.
    const double doubled = double(2 * period);
    const double denominator = doubled / n * ctx->tickLength;
    // A zero period (nothing seen) has no value above the floor.
    if (!(denominator > 0.0))
        return 0.0001;
    const double v = ctx->referencePeriods[c] / denominator - ctx->darkCurrent[c];
    return v >= 0.0001 ? v : 0.0001;
}

std::uint64_t AdaptCount(double target, std::uint64_t period, std::uint64_t limit)
{
    // A zero period asks for the most edges allowed.
    if (period == 0)
        return limit;
    // Rounds target / period to the nearest count and clamps it to [1, limit]: target 1000 and
    // period 300 give 3.83, so 3. A NaN also gives 1.
    const double k = target / double(period) + 0.5;
    if (!(k >= 1.0))
        return 1;
    if (k >= double(limit))
        return limit;
    return std::uint64_t(k);
}

PimResult ToYxy(const DeviceContext* ctx, const double v[3], std::int32_t units, dYxy* out)
{
    double xyz[3];
    // A matrix failure or a non-finite product is reported as kPimErrMatrix before out is written.
    if (MatMult(ctx->activeMatrix, 3, 3, v, 3, 1, xyz) != 0 || !AllFinite(xyz, 3))
        return kPimErrMatrix;
    out->Y = xyz[1];
    const double sum = xyz[0] + xyz[1] + xyz[2];
    // On a zero sum Y is left set but not unit-converted; conversion happens only on success.
    if (sum == 0.0) {
        out->x = out->y = out->z = 0.0;
        return kPimErrZeroTristimulus;
    }
    out->x = xyz[0] / sum;
    out->y = xyz[1] / sum;
    out->z = xyz[2] / sum;
    if (WantsCandelas(units))
        out->Y *= kUnitFactor;
    return 0;
}

PimResult Synchronise(DeviceContext* ctx)
{
    // Without a known refresh, the refresh is measured and ticks are set. A type without refresh
    // support falls back to the application setter with 1.0. A missing refresh is accepted,
    // because that call has already set ticks from the last or the default frequency.
    if (!(ctx->measureFlags & kKnownFlag)) {
        double hz = 0.0;
        const PimResult r = pimMeasMonFreqAndSetIntTime_M(ctx, ctx->numPeriodsToMeasure, &hz);
        if (r == kPimErrNotAvailable)
            return pimSetIntegrationTime_M(ctx, 1.0);
        if (r != 0 && r != kPimErrNoRefresh)
            return r;
        return 0;
    }
    if (!(ctx->measureFlags & kLockFlag)) {
        // The lock flag is set before the inputs are checked, so a failure here still leaves it
        // set, and the next call returns 0 without retrying.
        ctx->measureFlags |= kLockFlag;
        // 60 Hz, clockPeriod 1e-6 and 100 periods give 1/60 / 1e-6 * 100 + 0.5 = 1666667.17 ticks
        // before truncation.
        if (!(ctx->monitorFrequency > 0.0) || !(ctx->clockPeriod > 0.0))
            return kPimErrNoIntegrationTime;
        // The device layer's setter: the application one would clear the lock flag again.
        return SetTicks(ctx,
                        (1.0 / ctx->monitorFrequency) / ctx->clockPeriod * ctx->numPeriodsToMeasure + 0.5);
    }
    return 0;
}

PimResult ThreeChannelMeasure(DeviceContext* ctx, std::int32_t units, dYxy* out, bool truncatedThreshold)
{
    // Zero ticks would make FrequencyValue divide by zero, so they are refused before any reading.
    if (ctx->integrationTicks == 0)
        return kPimErrNoIntegrationTime;
    PIM_TRY(ChromaMeasureRedChannel_M(ctx, &ctx->rawCounts[0]));
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[1]));
    PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->rawCounts[2]));
    const std::uint32_t type = ctx->calibratorType;
    // Types 2 and 3 use frequency counts alone, with a factor of 1 and no dim-channel handling.
    if (type == 2 || type == 3) {
        for (int c = 0; c < 3; ++c)
            ctx->scaledRGB[c] = FrequencyValue(ctx, c, ctx->rawCounts[c], 1.0);
        return ToYxy(ctx, ctx->scaledRGB, units, out);
    }
    const double h = HalvingFactor(ctx);
    const double th = double(ctx->numPeriodsToMeasure) * 0.75;
    const std::uint64_t thInt = std::uint64_t(th);
    bool low[3];
    bool anyLow = false;
    for (int c = 0; c < 3; ++c) {
        // truncatedThreshold compares against the integer part of the threshold rather than the
        // double.
        low[c] = truncatedThreshold ? ctx->rawCounts[c] <= thInt : th >= double(ctx->rawCounts[c]);
        anyLow = anyLow || low[c];
    }
    if (anyLow) {
        // edgesPerChannel is reset to 1 before the first period pass. Only dim channels whose
        // period is shorter than the target are raised, up to 255, and the recorded counts are the
        // ones PeriodValue divides by.
        std::uint8_t n[3] = {1, 1, 1};
        for (int c = 0; c < 3; ++c)
            ctx->edgesPerChannel[c] = 1;
        PIM_TRY(SimultaneousPeriods(ctx, n));
        bool changed = false;
        for (int c = 0; c < 3; ++c) {
            if (!low[c] || !(ctx->lcdTargetCount > double(ctx->edgeCounts[c])))
                continue;
            const std::uint64_t k = AdaptCount(ctx->lcdTargetCount, ctx->edgeCounts[c], 255);
            if (k != 1) {
                n[c] = std::uint8_t(k);
                ctx->edgesPerChannel[c] = n[c];
                changed = true;
            }
        }
        if (changed)
            PIM_TRY(SimultaneousPeriods(ctx, n));
    }
    // Channels that were not dim keep their frequency value, weighted by the halving factor.
    for (int c = 0; c < 3; ++c)
        ctx->scaledRGB[c] = low[c] ? PeriodValue(ctx, c, ctx->edgeCounts[c], ctx->edgesPerChannel[c])
                                   : FrequencyValue(ctx, c, ctx->rawCounts[c], h);
    return ToYxy(ctx, ctx->scaledRGB, units, out);
}

} // namespace pim

using namespace pim;

extern "C" {

PimResult pimMeasMonFreqAndSetIntTime_M(DeviceContext* ctx, uint16_t count, double* hz)
{
    // A count of 0 means 100 refresh periods; this is read before the open check.
    const std::uint16_t periods = count ? count : 100;
    PIM_TRY(NeedOpen(ctx));
    if (!hz)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kRefreshTypes));
    if (!(ctx->clockPeriod > 0.0))
        return kPimErrNoIntegrationTime;
    double sum = 0.0;
    bool found = false;
    PIM_TRY(RefreshReadings(ctx, &sum, &found));
    // With no refresh seen, the known flag is cleared, yet ticks are still set from the last
    // frequency (or 60 Hz when none is stored) and the lock flag is set. kPimErrNoRefresh is
    // returned unless SetTicks failed.
    if (!found) {
        *hz = 0.0;
        ctx->measureFlags &= std::uint16_t(~kKnownFlag);
        const double p = ctx->monitorFrequency != 0.0 ? 1.0 / ctx->monitorFrequency : 1.0 / 60.0;
        const PimResult r = SetTicks(ctx, periods * p / ctx->clockPeriod + 0.5);
        ctx->numPeriodsToMeasure = periods;
        ctx->measureFlags |= kLockFlag;
        return r != 0 ? r : PimResult(kPimErrNoRefresh);
    }
    const unsigned readings = ctx->monitorPeriods ? ctx->monitorPeriods : 1;
    // Mean period in seconds: three readings summing to 500001 ticks at tickLength 1e-7 give about
    // 0.0166667 s, so about 60 Hz.
    const double p = sum * ctx->tickLength / readings;
    if (!(p > 0.0))
        return kPimErrZeroTimingWord;
    ctx->monitorFrequency = 1.0 / p;
    *hz = ctx->monitorFrequency;
    ctx->numPeriodsToMeasure = periods;
    // Both flags are set before SetTicks, so a failed tick write still leaves the frequency marked
    // known and locked.
    ctx->measureFlags |= kLockFlag | kKnownFlag;
    PIM_TRY(SetTicks(ctx, p / ctx->clockPeriod * periods + 0.5));
    // PLL types also tune their PLL to the new frequency and wait for it to settle.
    if (InSet(kPllTypes, ctx->calibratorType)) {
        PIM_TRY(SigmaSetPLLPeriodEx_M(ctx, ctx->monitorFrequency));
        PIM_TRY(SigmaWaitForPLLToSettle_M(ctx));
    }
    return 0;
}

PimResult pimMeasureMonitorFrequency_M(DeviceContext* ctx, double* hz)
{
    PIM_TRY(NeedOpen(ctx));
    if (!hz)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kRefreshTypes));
    // Type 10 has only the whole-number PLL period, which a display refresh cannot express.
    if (ctx->calibratorType == 10)
        return kPimErrNotAvailable;
    double sum = 0.0;
    bool found = false;
    PIM_TRY(RefreshReadings(ctx, &sum, &found));
    if (!found) {
        *hz = 0.0;
        return kPimErrNoRefresh;
    }
    const unsigned readings = ctx->monitorPeriods ? ctx->monitorPeriods : 1;
    const double p = sum * ctx->tickLength / readings;
    if (!(p > 0.0))
        return kPimErrZeroTimingWord;
    ctx->monitorFrequency = 1.0 / p;
    *hz = ctx->monitorFrequency;
    // Unlike pimMeasMonFreqAndSetIntTime_M, this changes neither ticks nor flags, and only type 11
    // retunes its PLL.
    if (ctx->calibratorType == 11) {
        PIM_TRY(SigmaSetPLLPeriodEx_M(ctx, ctx->monitorFrequency));
        PIM_TRY(SigmaWaitForPLLToSettle_M(ctx));
    }
    return 0;
}

PimResult pimMeasureYxyAvg_M(DeviceContext* ctx, int32_t units, dYxy* result, double channels[3],
                             int16_t count)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result || !channels)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kPllTypes));
    // The average divides by the count.
    if (count < 1)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    double xyz[3];
    double rgb[3];
    // The device returns averaged XYZ and averaged channel values over count readings.
    PIM_TRY(ChromaMeasureXYZAvg_M(ctx, xyz, rgb, uint16_t(count)));
    result->Y = xyz[1];
    const double sum = xyz[0] + xyz[1] + xyz[2];
    if (sum == 0.0) {
        result->x = result->y = result->z = 0.0;
        return kPimErrZeroTristimulus;
    }
    result->x = xyz[0] / sum;
    result->y = xyz[1] / sum;
    result->z = xyz[2] / sum;
    if (WantsCandelas(units))
        result->Y *= kUnitFactor;
    for (int c = 0; c < 3; ++c)
        channels[c] = rgb[c];
    // Saturation is reported for any accepted type here, after result and channels are filled.
    return ctx->saturationFlags ? PimResult(kPimErrSaturated) : PimResult(0);
}

PimResult pimAutoMeasureYxy_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    // Types 2 to 4 and 19 synchronise, then use the mixed frequency/edge measurement. G5 types use
    // method 1 when a calibration is active and method 4 (synchronised) otherwise.
    switch (ctx->calibratorType) {
    case 2:
    case 3:
    case 4:
    case 19:
        PIM_TRY(Synchronise(ctx));
        return ThreeChannelMeasure(ctx, units, result, false);
    case 9:
        return pimMeasureLCDYxy_M(ctx, units, result);
    case 10:
    case 11:
    case 12: {
        // The frequency is measured only while it is unknown; a missing refresh is tolerated,
        // since ticks were still set. numMeasToAvg is narrowed to int16, and a value below 1 makes
        // the averaging call fail with kPimErrBadArgument.
        if (!(ctx->measureFlags & kKnownFlag)) {
            double hz = 0.0;
            const PimResult r = pimMeasMonFreqAndSetIntTime_M(ctx, ctx->numPeriodsToMeasure, &hz);
            if (r != 0 && r != kPimErrNoRefresh)
                return r;
        }
        double channels[3];
        PIM_TRY(pimMeasureYxyAvg_M(ctx, units, result, channels, int16_t(ctx->numMeasToAvg)));
        return ctx->saturationFlags ? PimResult(kPimErrSaturated) : PimResult(0);
    }
    case 20:
    case 22:
    case 25:
    case 26:
        return pimG5Measure_M(ctx, units, ctx->activeCalibration != 0 ? 1 : 4, result);
    case 23:
        return pimG5Measure_M(ctx, units, 4, result);
    case 24:
        return pimG5Measure_M(ctx, units, 1, result);
    case 27:
        return CtdlMeasure(ctx, units, 1, result);
    default:
        return kPimErrNotAvailable;
    }
}

PimResult pimMeasureYxyEx_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    switch (ctx->calibratorType) {
    case 2:
    case 3:
    case 4:
    case 19:
        // Same dispatch as pimAutoMeasureYxy_M, but without synchronising. It uses the integer
        // threshold and method 5 for G5 types, and sends type 27 through the LCD routine rather
        // than CtdlMeasure.
        return ThreeChannelMeasure(ctx, units, result, true);
    case 9:
    case 27:
        return pimMeasureLCDYxy_M(ctx, units, result);
    case 10:
    case 11:
    case 12: {
        if (!(ctx->measureFlags & kKnownFlag)) {
            double hz = 0.0;
            const PimResult r = pimMeasMonFreqAndSetIntTime_M(ctx, ctx->numPeriodsToMeasure, &hz);
            if (r != 0 && r != kPimErrNoRefresh)
                return r;
        }
        double channels[3];
        PIM_TRY(pimMeasureYxyAvg_M(ctx, units, result, channels, int16_t(ctx->numMeasToAvg)));
        return ctx->saturationFlags ? PimResult(kPimErrSaturated) : PimResult(0);
    }
    case 20:
    case 22:
    case 25:
    case 26:
        return pimG5Measure_M(ctx, units, ctx->activeCalibration != 0 ? 1 : 5, result);
    case 23:
        return pimG5Measure_M(ctx, units, 5, result);
    case 24:
        return pimG5Measure_M(ctx, units, 1, result);
    default:
        return kPimErrNotAvailable;
    }
}

PimResult pimMeasureYxy_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    PIM_TRY(NeedType(ctx, Range(2, 27)));
    switch (ctx->calibratorType) {
    case 2:
    case 3:
    case 4:
    case 10:
    case 11:
    case 12:
    case 19: {
        double xyz[3];
        PIM_TRY(ChromaMeasureXYZ_M(ctx, xyz));
        // XYZ already went through the matrix: only the chromaticity is left.
        result->Y = xyz[1];
        const double sum = xyz[0] + xyz[1] + xyz[2];
        if (sum == 0.0) {
            result->x = result->y = result->z = 0.0;
            return kPimErrZeroTristimulus;
        }
        result->x = xyz[0] / sum;
        result->y = xyz[1] / sum;
        result->z = xyz[2] / sum;
        if (WantsCandelas(units))
            result->Y *= kUnitFactor;
        // Only type 11 reports saturation.
        return ctx->calibratorType == 11 && ctx->saturationFlags ? PimResult(kPimErrSaturated) : PimResult(0);
    }
    case 9:
    case 27:
        return pimMeasureLCDYxy_M(ctx, units, result);
    case 20:
    case 22:
    case 25:
    case 26:
        // Method 3 of pimG5Measure_M reads the device's scaled W values rather than timing edges.
        return pimG5Measure_M(ctx, units, ctx->activeCalibration != 0 ? 1 : 3, result);
    case 23:
        return pimG5Measure_M(ctx, units, 3, result);
    case 24:
        return pimG5Measure_M(ctx, units, 1, result);
    default:
        return kPimErrNotAvailable;
    }
}

PimResult pimMeasureLCDYxySim_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kLcdSimTypes));
    // Firmware numbers 441 to 449 go to pimMeasureLCDYxySimTO_M before the reset below.
    if (ctx->firmwareNumber >= 441 && ctx->firmwareNumber <= 449)
        return pimMeasureLCDYxySimTO_M(ctx, units, result);
    ChromaResetCalHeaderMeasData_M(ctx);
    std::uint8_t n[3] = {1, 1, 1};
    PIM_TRY(SimultaneousPeriods(ctx, n));
    bool changed = false;
    // Every channel is adapted here, not only dim ones. The edge counts fit the 8-bit argument
    // because AdaptCount is capped at 255.
    for (int c = 0; c < 3; ++c) {
        if (!(ctx->lcdTargetCount > double(ctx->edgeCounts[c])))
            continue;
        const std::uint64_t k = AdaptCount(ctx->lcdTargetCount, ctx->edgeCounts[c], 255);
        if (k != 1) {
            n[c] = std::uint8_t(k);
            changed = true;
        }
    }
    if (changed)
        PIM_TRY(SimultaneousPeriods(ctx, n));
    for (int c = 0; c < 3; ++c) {
        ctx->edgesPerChannel[c] = n[c];
        ctx->scaledRGB[c] = PeriodValue(ctx, c, ctx->edgeCounts[c], n[c]);
    }
    return ToYxy(ctx, ctx->scaledRGB, units, result);
}

PimResult pimMeasureLCDYxy_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    if (InSet(kPllTypes, ctx->calibratorType)) {
        double channels[3];
        return pimMeasureYxyAvg_M(ctx, units, result, channels, int16_t(ctx->numMeasToAvg));
    }
    // Types 23, 24 and 26 pass the simultaneous-LCD set but are refused here.
    PIM_TRY(NeedType(ctx, Types({4, 9, 19, 20, 22, 25, 27})));
    return pimMeasureLCDYxySim_M(ctx, units, result);
}

PimResult pimSetLCDDarkCurrentSim_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, kLcdSimTypes));
    ChromaResetCalHeaderMeasData_M(ctx);
    const unsigned readings = ctx->numDarkMeas;
    if (readings < 1)
        return kPimErrBadArgument;
    double sum[3] = {0.0, 0.0, 0.0};
    const std::uint8_t n[3] = {1, 1, 1};
    for (unsigned i = 0; i < readings; ++i) {
        PIM_TRY(SimultaneousPeriods(ctx, n));
        for (int c = 0; c < 3; ++c) {
            // Each reading adds referencePeriods[c] / (2 * edges * tickLength), which is
            // PeriodValue with one edge and no dark subtraction. An edge count of 1000 at 1e-6 s
            // adds 500 for a reference of 1.
            const double d = double(2 * ctx->edgeCounts[c]);
            // A reading that saw nothing has no offset: an error, rather than
            // an average that silently drops (or wipes) the readings.
            if (d == 0.0)
                return kPimErrDeviceTimeout;
            sum[c] += ctx->referencePeriods[c] / (d * ctx->tickLength);
        }
    }
    double offsets[3];
    for (int c = 0; c < 3; ++c)
        offsets[c] = sum[c] / readings;
    if (!AllFinite(offsets, 3))
        return kPimErrBadArgument;
    // The offsets are stored on the device and in the context before the range check, so a
    // kPimErrDarkOutOfRange result still leaves them in use.
    PIM_TRY(ChromaStoreDarkCurrent_M(ctx, offsets));
    for (int c = 0; c < 3; ++c)
        ctx->darkCurrent[c] = offsets[c];
    for (int c = 0; c < 3; ++c)
        if (offsets[c] > 2.0)
            return kPimErrDarkOutOfRange;
    return 0;
}

PimResult pimSetLCDDarkCurrent_M(DeviceContext* ctx)
{
    // The LCD and chroma dark-current entry points both share the simultaneous-period routine.
    return pimSetLCDDarkCurrentSim_M(ctx);
}

PimResult pimSetChromaDarkCurrent_M(DeviceContext* ctx)
{
    return pimSetLCDDarkCurrentSim_M(ctx);
}

PimResult pimMeasureLCDYxySimW_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kG5Types));
    ChromaResetCalHeaderMeasData_M(ctx);
    return SimW(ctx, units, result);
}

PimResult pimG5Measure_M(DeviceContext* ctx, int32_t units, int32_t method, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    // Non-G5 types ignore method and go through the automatic dispatch.
    if (!InSet(kG5Types, ctx->calibratorType))
        return pimAutoMeasureYxy_M(ctx, units, result);
    ChromaResetCalHeaderMeasData_M(ctx);
    switch (method) {
    case 1:
        // Types 23, 24 and 26 use pimMeasureLCDYxySimW4_M. The other G5 types, and method 6 for
        // all G5 types, use SimW.
        if (InSet(Types({23, 24, 26}), ctx->calibratorType))
            return pimMeasureLCDYxySimW4_M(ctx, units, result);
        return SimW(ctx, units, result);
    case 2:
        return pimMeasureLCDYxySeq_M(ctx, units, result);
    case 6:
        return SimW(ctx, units, result);
    case 3: {
        double rgb[3];
        PIM_TRY(ChromaMeasureRGBScaledW_M(ctx, rgb));
        // Dark values are subtracted from the W readings and floored at 0.0001; TimeoutResult then
        // checks whatever timeoutWarning holds.
        for (int c = 0; c < 3; ++c)
            ctx->scaledRGB[c] = std::max(0.0001, rgb[c] - ctx->darkCurrent[c]);
        return TimeoutResult(ctx, ToYxy(ctx, ctx->scaledRGB, units, result));
    }
    case 4:
        PIM_TRY(Synchronise(ctx));
        return Crt(ctx, units, result);
    case 5:
        return Crt(ctx, units, result);
    default:
        // Method numbers come from clients through the plug-ins: an unknown one
        // is refused rather than reported as a colour that was never measured.
        return kPimErrBadArgument;
    }
}

} // extern "C"
