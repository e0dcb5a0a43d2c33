// The LCD methods beside the simultaneous one: device time-out, sequential,
// progressive and caller-counted period measurements, the sequential dark
// offsets; the four-pass, sequential and fixed-count edge timings; the 16-bit
// method of the display-lite colorimeter.

#include "Internal.h"

namespace pim {
namespace {

// These sets hold the same members as kThreeDarkTypes and kScaledWTypes respectively.
constexpr TypeSet kSeqTypes = Types({4, 9, 19, 20}) | Range(22, 27);
constexpr TypeSet kG5Types = Types({19, 20}) | Range(22, 27);

// Maps channel index 0 and 1 to the red and green sequential period calls; any other index goes to
// blue. SequentialPeriodW does the same with 16-bit counts.
PimResult SequentialPeriod(DeviceContext* ctx, int c, std::uint64_t* p, std::uint8_t n)
{
    switch (c) {
    case 0:
        return ChromaMeasureRedPeriod_M(ctx, p, n);
    case 1:
        return ChromaMeasureGreenPeriod_M(ctx, p, n);
    default:
        return ChromaMeasureBluePeriod_M(ctx, p, n);
    }
}

PimResult SequentialPeriodW(DeviceContext* ctx, int c, std::uint64_t* p, std::uint16_t n)
{
    switch (c) {
    case 0:
        return ChromaMeasureRedPeriodW_M(ctx, p, n);
    case 1:
        return ChromaMeasureGreenPeriodW_M(ctx, p, n);
    default:
        return ChromaMeasureBluePeriodW_M(ctx, p, n);
    }
}

// K / ((P / n) * tp) - D, at least 0.0001: sequential results time whole periods.
double PlainPeriodValue(const DeviceContext* ctx, int c, std::uint64_t p, double n)
{
    // Unlike PeriodValue, the period is not doubled. For example, reference period 0.3 and p
    // 150000 over n 3 with a 1 µs tick give a denominator of 0.05 and a value of 6 minus the dark
    // offset. A zero result or no tick length gives the floor.
    const double denominator = double(p) / n * ctx->tickLength;
    if (!(denominator > 0.0))
        return 0.0001;
    return std::max(0.0001, ctx->referencePeriods[c] / denominator - ctx->darkCurrent[c]);
}

double EdgeValue(const DeviceContext* ctx, int c, std::uint64_t p, double e)
{
    return PeriodValue(ctx, c, p, e);
}

// The red call carries the edge counts of all three channels and the time limit; the green and
// blue results and their time-out flags are then read with separate calls into the context.
PimResult TimingTO(DeviceContext* ctx, const std::uint8_t n[3], std::uint8_t seconds)
{
    PIM_TRY(
        ChromaMeasureRGBEdgeTO_M(ctx, &ctx->edgeCounts[0], &ctx->timeoutFlags[0], n[0], n[1], n[2], seconds));
    PIM_TRY(ChromaGetGreenDataTO_M(ctx, &ctx->edgeCounts[1], &ctx->timeoutFlags[1]));
    return ChromaGetBlueDataTO_M(ctx, &ctx->edgeCounts[2], &ctx->timeoutFlags[2]);
}

// A channel counts as timed out when its edge count equals that channel's EEPROM time-out value.
bool AnyTimeout(const DeviceContext* ctx)
{
    for (int c = 0; c < 3; ++c)
        if (ctx->edgeCounts[c] == ctx->eeprom.timeouts[c])
            return true;
    return false;
}

void GetQ(const DeviceContext* ctx, std::uint64_t q[3])
{
    for (int c = 0; c < 3; ++c)
        q[c] = ctx->edgeCounts[c];
}

// 16-bit edge timing of the display-lite colorimeter, every reply's echo checked.
PimResult CtdlTiming(DeviceContext* ctx, const std::uint16_t e[3], std::uint32_t p[3])
{
    Reply reply;
    for (int c = 0; c < 3; ++c) {
        // Each channel's 16-bit edge count is sent high byte first, followed by the channel index.
        // A reply that does not echo the opcode stops before any result is requested.
        PIM_TRY(Exchange(
            ctx, {4, op::kSetNumEdges, std::uint8_t(e[c] >> 8), std::uint8_t(e[c]), std::uint8_t(c)}, reply));
        if (reply.count < 1 || reply.d[0] != op::kSetNumEdges)
            return kPimErrBadEcho;
    }
    const std::uint8_t codes[3] = {op::kRGBEdges, op::kGreenCount, op::kBlueCount};
    for (int c = 0; c < 3; ++c) {
        PIM_TRY(Exchange(ctx, {1, codes[c]}, reply));
        if (reply.count < 1 || reply.d[0] != codes[c])
            return kPimErrBadEcho;
        // The echo is checked before the length, so a wrong one-byte reply gives kPimErrBadEcho,
        // while a correct echo without the four big-endian result bytes gives kPimErrShortReply.
        if (reply.count < 5)
            return kPimErrShortReply;
        p[c] = BE32(reply.d + 1);
    }
    // The context counts change only after all three results have arrived; an earlier failure
    // leaves the previous ones in place.
    for (int c = 0; c < 3; ++c) {
        ctx->edgeCounts[c] = p[c];
        ctx->edgeCountsW[c] = e[c];
    }
    return 0;
}

// A limit of 65535 keeps the adapted count within the 16-bit edge register, so the cast never
// truncates.
std::uint16_t Adapt16(double target, std::uint64_t p)
{
    return std::uint16_t(AdaptCount(target, p, 65535));
}

// Runs in three steps. A 0.1 s integration per channel gives a rough count. That count, scaled to
// lcdTargetTime, sets the first edge counts. The edge timing is then repeated with adapted counts
// for any channel whose result fell short of the target.
PimResult CtdlLcd(DeviceContext* ctx, std::int32_t units, dYxy* out)
{
    PIM_TRY(NeedOpen(ctx));
    if (!out)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({27})));
    ChromaResetCalHeaderMeasData_M(ctx);
    if (!(ctx->clockPeriod > 0.0))
        return kPimErrNoIntegrationTime;
    std::uint64_t kept = 0;
    // The caller's integration time is saved here and set back after the three channel readings.
    PIM_TRY(ChromaGetIntegrationTime_M(ctx, &kept));
    // Ticks for 0.1 s, rounded to nearest: a 32 µs clock period gives 3125 + 0.5, which truncates
    // to 3125.
    PIM_TRY(ChromaSetIntegrationTime_M(ctx, std::uint64_t(0.1 / ctx->clockPeriod + 0.5)));
    PIM_TRY(ChromaMeasureRedChannel_M(ctx, &ctx->rawCounts[0]));
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[1]));
    PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->rawCounts[2]));
    PIM_TRY(ChromaSetIntegrationTime_M(ctx, kept));
    std::uint16_t e[3];
    for (int c = 0; c < 3; ++c) {
        // The first estimate is cut to the 16-bit register as the device would.
        const std::uint32_t estimate =
            std::uint32_t(Saturate<std::uint64_t>(double(ctx->rawCounts[c]) / 0.1 * ctx->lcdTargetTime));
        // For example, an estimate of 70000 becomes 70000 − 65536 = 4464. A result of zero is
        // raised to 1 so at least one edge is timed.
        e[c] = std::uint16_t(estimate);
        if (e[c] == 0)
            e[c] = 1;
    }
    std::uint32_t p[3];
    PIM_TRY(CtdlTiming(ctx, e, p));
    bool changed = false;
    // Only channels whose first result fell below the target are adapted. If none change, the
    // first results stand without a second timing.
    for (int c = 0; c < 3; ++c) {
        if (!(ctx->lcdTargetCount > double(p[c])))
            continue;
        const std::uint16_t k = Adapt16(ctx->lcdTargetCount, p[c]);
        if (k != 1) {
            e[c] = k;
            changed = true;
        }
    }
    if (changed)
        PIM_TRY(CtdlTiming(ctx, e, p));
    for (int c = 0; c < 3; ++c)
        ctx->lcdValues[c] = PeriodValue(ctx, c, p[c] & 0x7FFFFFFFu, e[c]);
    return ToYxy(ctx, ctx->lcdValues, units, out);
}

// Requires an integration time already set. Channels whose integrated count is at or below 75 % of
// numPeriodsToMeasure are timed by edges; the rest use the frequency path with factor 0.5. With
// numPeriodsToMeasure 100 the threshold is 75, so a count of 75 is timed and 76 is not.
PimResult CtdlCrt(DeviceContext* ctx, std::int32_t units, dYxy* out)
{
    PIM_TRY(NeedOpen(ctx));
    if (!out)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({27})));
    if (ctx->integrationTicks == 0)
        return kPimErrNoIntegrationTime;
    PIM_TRY(ChromaMeasureRedChannel_M(ctx, &ctx->rawCounts[0]));
    PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[1]));
    PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->rawCounts[2]));
    const double th = double(ctx->numPeriodsToMeasure) * 0.75;
    bool low[3];
    bool anyLow = false;
    for (int c = 0; c < 3; ++c) {
        low[c] = th >= double(ctx->rawCounts[c]);
        anyLow = anyLow || low[c];
    }
    std::uint32_t p[3] = {0, 0, 0};
    std::uint16_t e[3] = {1, 1, 1};
    if (anyLow) {
        // Timing starts at one edge per channel. Only low channels still short of the target get
        // adapted counts, although the device times all three on each pass.
        PIM_TRY(CtdlTiming(ctx, e, p));
        bool changed = false;
        for (int c = 0; c < 3; ++c) {
            if (!low[c] || !(ctx->lcdTargetCount > double(p[c])))
                continue;
            const std::uint16_t k = Adapt16(ctx->lcdTargetCount, p[c]);
            if (k != 1) {
                e[c] = k;
                changed = true;
            }
        }
        if (changed)
            PIM_TRY(CtdlTiming(ctx, e, p));
    }
    for (int c = 0; c < 3; ++c) {
        if (low[c]) {
            // The doubled result wraps in the device's 32-bit arithmetic.
            const std::uint32_t doubled = std::uint32_t(2u * p[c]);
            // The doubling matches PeriodValue's 2P form but keeps the 32-bit wrap: p 0x90000000
            // doubles to 0x20000000.
            const double denominator = double(doubled) / e[c] * ctx->tickLength;
            ctx->scaledRGB[c] =
                denominator > 0.0
                    ? std::max(0.0001, ctx->referencePeriods[c] / denominator - ctx->darkCurrent[c])
                    : 0.0001;
        } else {
            ctx->scaledRGB[c] = FrequencyValue(ctx, c, ctx->rawCounts[c], 0.5);
        }
    }
    return ToYxy(ctx, ctx->scaledRGB, units, out);
}

} // namespace

// Mode 1 runs the LCD path and mode 5 the CRT path. Any other mode fails with kPimErrGeneral
// before the context is checked.
PimResult CtdlMeasure(DeviceContext* ctx, std::int32_t units, std::int32_t mode, dYxy* out)
{
    switch (mode) {
    case 1:
        return CtdlLcd(ctx, units, out);
    case 5:
        return CtdlCrt(ctx, units, out);
    default:
        return kPimErrGeneral;
    }
}

} // namespace pim

using namespace pim;

extern "C" {

// Only for types 4 and 9 with firmware numbers 441 through 449. A first pass times one edge per
// channel with the 255-second limit. Channels short of the target are then timed again with
// adapted counts and a limit derived from the first results.
PimResult pimMeasureLCDYxySimTO_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({4, 9})));
    if (ctx->firmwareNumber < 441 || ctx->firmwareNumber > 449)
        return kPimErrNotAvailable;
    ChromaResetCalHeaderMeasData_M(ctx);
    std::uint8_t n[3] = {1, 1, 1};
    PIM_TRY(TimingTO(ctx, n, 255));
    bool changed = false;
    for (int c = 0; c < 3; ++c) {
        if (!(ctx->lcdTargetCount > double(ctx->edgeCounts[c])))
            continue;
        const std::uint64_t k = AdaptCount(ctx->lcdTargetCount, ctx->edgeCounts[c], 255);
        if (k != 1) {
            n[c] = std::uint8_t(k);
            changed = true;
        }
    }
    if (changed) {
        // t is the smallest uncorrected channel value of the first pass, skipping channels that
        // saw nothing. If every channel saw nothing, t stays infinite and the limit is 255
        // seconds.
        double t = std::numeric_limits<double>::infinity();
        for (int c = 0; c < 3; ++c)
            if (ctx->edgeCounts[c] != 0)
                t = std::min(t,
                             ctx->referencePeriods[c] / (2.0 * double(ctx->edgeCounts[c]) * ctx->tickLength));
        std::uint64_t s =
            std::isfinite(t) && t > 0.0 ? Saturate<std::uint64_t>((1.0 / t) * 2.5 / 4.19 + 0.5) : 255;
        // Clamped to 1..255 to fit the one-byte parameter. For example, t 0.1 gives 10 × 2.5 /
        // 4.19 + 0.5 ≈ 6.47, so 6 seconds; t 2.0 gives about 0.80, which truncates to 0 and is
        // raised to 1.
        s = s == 0 ? 1 : std::min<std::uint64_t>(s, 255);
        ctx->timeoutSeconds = std::uint8_t(s);
        PIM_TRY(TimingTO(ctx, n, ctx->timeoutSeconds));
    }
    bool missed = false;
    for (int c = 0; c < 3; ++c) {
        ctx->edgesPerChannel[c] = n[c];
        // Flagged edges are taken out of the divisor: n 8 with a flag value of 3 divides the timed
        // result by 5.
        const int counted = int(n[c]) - int(ctx->timeoutFlags[c]);
        missed = missed || ctx->timeoutFlags[c] != 0;
        // Every edge missed: nothing was timed, the value stays at the floor.
        ctx->lcdValues[c] = counted > 0 ? PeriodValue(ctx, c, ctx->edgeCounts[c], counted) : 0.0001;
    }
    PIM_TRY(ToYxy(ctx, ctx->lcdValues, units, result));
    // The Yxy result is written even when edges were missed; kPimErrDeviceTimeout is returned only
    // when timeout warnings are enabled.
    return ctx->timeoutWarningsEnabled && missed ? PimResult(kPimErrDeviceTimeout) : PimResult(0);
}

// Each channel is timed alone over one period and, if that falls short of the target, again over
// up to 255 adapted periods. Types 19 and 20 double the count before the value is computed.
PimResult pimMeasureLCDYxySeq_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kSeqTypes));
    ChromaResetCalHeaderMeasData_M(ctx);
    const bool doubled = ctx->calibratorType == 19 || ctx->calibratorType == 20;
    for (int c = 0; c < 3; ++c) {
        std::uint8_t n = 1;
        PIM_TRY(SequentialPeriod(ctx, c, &ctx->periodCounts[c], n));
        if (ctx->lcdTargetCount > double(ctx->periodCounts[c])) {
            // With a target of 1,000,000 and a first period of 300,000 ticks, int(3.33 + 0.5)
            // gives 3 periods.
            n = std::uint8_t(AdaptCount(ctx->lcdTargetCount, ctx->periodCounts[c], 255));
            PIM_TRY(SequentialPeriod(ctx, c, &ctx->periodCounts[c], n));
        }
        if (doubled)
            ctx->periodCounts[c] *= 2;
        ctx->periodsPerChannel[c] = n;
        ctx->periodScaledRGB[c] = PlainPeriodValue(ctx, c, ctx->periodCounts[c], n);
    }
    return ToYxy(ctx, ctx->periodScaledRGB, units, result);
}

// Repeats a one-edge timing of all three channels and adds each result to running totals, until
// any total reaches the target count. Each channel value then uses its total over its number of
// passes.
PimResult pimMeasureYxyProgressive_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({4, 9})));
    ChromaResetCalHeaderMeasData_M(ctx);
    const std::uint8_t n[3] = {1, 1, 1};
    for (;;) {
        PIM_TRY(ChromaMeasureRGBPeriod_M(ctx, &ctx->edgeCounts[0], n[0], n[1], n[2]));
        PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->edgeCounts[1]));
        PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->edgeCounts[2]));
        bool below = true;
        for (int c = 0; c < 3; ++c) {
            ctx->progressiveCounts[c] += ctx->edgeCounts[c];
            ++ctx->progressiveSteps[c];
            below = below && ctx->lcdTargetCount > double(ctx->progressiveCounts[c]);
        }
        if (!below)
            break;
        // A sensor that never answers with a period would hold the caller forever.
        if (ctx->progressiveSteps[0] == 0xFFFF)
            return kPimErrDeviceTimeout;
    }
    for (int c = 0; c < 3; ++c)
        ctx->lcdValues[c] = PeriodValue(ctx, c, ctx->progressiveCounts[c], ctx->progressiveSteps[c]);
    return ToYxy(ctx, ctx->lcdValues, units, result);
}

// Uses caller-given counts narrowed to 8 bits without adaptation. When simultaneous, the edge
// formula with 2P is used; otherwise each channel is timed in turn with the plain period formula.
PimResult pimDarkMeasureYxy_M(DeviceContext* ctx, int32_t units, uint32_t red, uint32_t green, uint32_t blue,
                              uint16_t simultaneous, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kSeqTypes));
    ChromaResetCalHeaderMeasData_M(ctx);
    const std::uint8_t n[3] = {std::uint8_t(red), std::uint8_t(green), std::uint8_t(blue)};
    // A count of zero (after narrowing) would divide by zero.
    if (!n[0] || !n[1] || !n[2])
        return kPimErrBadArgument;
    if (simultaneous) {
        PIM_TRY(ChromaMeasureRGBPeriod_M(ctx, &ctx->edgeCounts[0], n[0], n[1], n[2]));
        PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->edgeCounts[1]));
        PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->edgeCounts[2]));
        for (int c = 0; c < 3; ++c) {
            ctx->edgesPerChannel[c] = n[c];
            ctx->lcdValues[c] = PeriodValue(ctx, c, ctx->edgeCounts[c], n[c]);
        }
        return ToYxy(ctx, ctx->lcdValues, units, result);
    }
    for (int c = 0; c < 3; ++c) {
        PIM_TRY(SequentialPeriod(ctx, c, &ctx->periodCounts[c], n[c]));
        ctx->periodsPerChannel[c] = n[c];
        ctx->periodScaledRGB[c] = PlainPeriodValue(ctx, c, ctx->periodCounts[c], n[c]);
    }
    return ToYxy(ctx, ctx->periodScaledRGB, units, result);
}

// Averages numDarkMeas sequential one-period readings per channel into reference-over-period
// offsets, with no dark subtraction; readings of 0.02 and 0.04 give 0.03. The offsets are stored
// on the device first, and darkCurrent changes only after that store succeeds.
PimResult pimSetLCDDarkCurrentSeq_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, Types({4, 9, 19, 20, 22, 25, 27})));
    ChromaResetCalHeaderMeasData_M(ctx);
    const unsigned readings = ctx->numDarkMeas;
    if (readings < 1)
        return kPimErrBadArgument;
    double sum[3] = {0.0, 0.0, 0.0};
    for (unsigned i = 0; i < readings; ++i)
        for (int c = 0; c < 3; ++c) {
            std::uint64_t p = 0;
            PIM_TRY(SequentialPeriod(ctx, c, &p, 1));
            // No period seen: no offset, never an infinite one in the EEPROM.
            if (p == 0)
                return kPimErrDeviceTimeout;
            sum[c] += ctx->referencePeriods[c] / (double(p) * ctx->tickLength);
        }
    double offsets[3];
    for (int c = 0; c < 3; ++c)
        offsets[c] = sum[c] / readings;
    PIM_TRY(ChromaStoreDarkCurrent_M(ctx, offsets));
    for (int c = 0; c < 3; ++c)
        ctx->darkCurrent[c] = offsets[c];
    return 0;
}

// Uses up to four edge timings. One edge per channel gives an estimate; the adapted count is then
// split into a half and a rest. The two parts are combined if their per-edge periods agree within
// 1 %, checking only channels with at least 11 rest edges. Otherwise the rest is timed again and
// combined with whichever earlier part lies closer. Any time-out, or a first pass that needs no
// adaptation, ends early with the timings already made.
PimResult pimMeasureLCDYxySimW4_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kG5Types));
    ChromaResetCalHeaderMeasData_M(ctx);
    // A simModeNumEdges of zero caps every adapted count at 1.
    const std::uint64_t emax = ctx->simModeNumEdges ? ctx->simModeNumEdges : 1;
    std::uint16_t one[3] = {1, 1, 1};
    std::uint64_t q1[3], q2[3], q3[3], q4[3], P[3];
    std::uint16_t E[3] = {1, 1, 1}, H[3], R[3];
    double e[3];
    PIM_TRY(EdgeTiming(ctx, one));
    GetQ(ctx, q1);
    bool changed = false;
    for (int c = 0; c < 3; ++c)
        if (ctx->lcdTargetCount > double(q1[c])) {
            const std::uint64_t k = AdaptCount(ctx->lcdTargetCount, q1[c], emax);
            if (k != 1) {
                E[c] = std::uint16_t(k);
                changed = true;
            }
        }
    const bool firstTimeout = AnyTimeout(ctx);
    if (firstTimeout)
        ctx->timeoutWarning = 1;
    // finish reads P and e as left by the branch that calls it, so each branch fills both for all
    // three channels first.
    auto finish = [&]() {
        for (int c = 0; c < 3; ++c)
            ctx->lcdValues[c] = EdgeValue(ctx, c, P[c], e[c]);
        return TimeoutResult(ctx, ToYxy(ctx, ctx->lcdValues, units, result));
    };
    if (firstTimeout || !changed) {
        // The device still holds (1, 1, 1): time again without resending.
        PIM_TRY(ChromaMeasureRGBEdgeW_M(ctx, &ctx->edgeCounts[0]));
        PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->edgeCounts[1]));
        PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &ctx->edgeCounts[2]));
        GetQ(ctx, q2);
        for (int c = 0; c < 3; ++c) {
            // Two one-edge passes are summed and timed over e = 2.
            P[c] = q1[c] + q2[c];
            e[c] = 2.0;
        }
        return finish();
    }
    for (int c = 0; c < 3; ++c)
        H[c] = E[c] == 1 ? 1 : std::uint16_t(E[c] / 2);
    PIM_TRY(EdgeTiming(ctx, H));
    GetQ(ctx, q2);
    if (AnyTimeout(ctx)) {
        ctx->timeoutWarning = 1;
        for (int c = 0; c < 3; ++c) {
            P[c] = q2[c];
            e[c] = H[c];
        }
        return finish();
    }
    for (int c = 0; c < 3; ++c)
        R[c] = E[c] - H[c] >= 1 ? std::uint16_t(E[c] - H[c]) : H[c];
    PIM_TRY(EdgeTiming(ctx, R));
    GetQ(ctx, q3);
    if (AnyTimeout(ctx)) {
        ctx->timeoutWarning = 1;
        for (int c = 0; c < 3; ++c) {
            P[c] = q3[c];
            e[c] = R[c];
        }
        return finish();
    }
    bool consistent = true;
    for (int c = 0; c < 3; ++c) {
        if (R[c] < 11)
            continue;
        // Ratio of the per-edge periods of the two parts: 400 ticks over H 4 and 505 over R 5 give
        // 100 / 101 ≈ 0.990, just inside the band.
        const double ratio = (double(q2[c]) / H[c]) / (double(q3[c]) / R[c]);
        consistent = consistent && ratio >= 0.99 && ratio <= 1.01;
    }
    if (consistent) {
        for (int c = 0; c < 3; ++c) {
            P[c] = q2[c] + q3[c];
            e[c] = double(H[c]) + R[c];
        }
        return finish();
    }
    PIM_TRY(EdgeTiming(ctx, R));
    GetQ(ctx, q4);
    if (AnyTimeout(ctx)) {
        ctx->timeoutWarning = 1;
        for (int c = 0; c < 3; ++c) {
            P[c] = q4[c];
            e[c] = R[c];
        }
        return finish();
    }
    for (int c = 0; c < 3; ++c) {
        // a, b and h are the per-edge periods of the repeat, the first R pass and the H pass. When
        // the repeat lies closer to the H pass than to the first R pass, the first R pass is
        // dropped.
        const double a = double(q4[c]) / R[c], b = double(q3[c]) / R[c], h = double(q2[c]) / H[c];
        if (std::fabs(a - b) > std::fabs(a - h)) {
            P[c] = q4[c] + q2[c];
            e[c] = double(H[c]) + R[c];
        } else {
            P[c] = q4[c] + q3[c];
            e[c] = 2.0 * R[c];
        }
    }
    return finish();
}

// A 16-bit sequential variant: one period per channel first, then, if any channel changed its
// count, all three are measured again with their counts.
PimResult pimMeasureLCDYxySeqW_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kG5Types));
    ChromaResetCalHeaderMeasData_M(ctx);
    const std::uint64_t emax = ctx->simModeNumEdges ? ctx->simModeNumEdges : 1;
    std::uint16_t n[3] = {1, 1, 1};
    for (int c = 0; c < 3; ++c)
        PIM_TRY(SequentialPeriodW(ctx, c, &ctx->periodCounts[c], n[c]));
    bool changed = false;
    for (int c = 0; c < 3; ++c) {
        if (!(ctx->lcdTargetCount > double(ctx->periodCounts[c])))
            continue;
        std::uint64_t k = AdaptCount(ctx->lcdTargetCount, ctx->periodCounts[c], 65536);
        // A zero first result, or an adaptation that reaches 65536, uses simModeNumEdges (or 1)
        // instead.
        if (ctx->periodCounts[c] == 0 || k >= 65536)
            k = emax;
        if (k != 1) {
            n[c] = std::uint16_t(k);
            changed = true;
        }
    }
    if (changed)
        for (int c = 0; c < 3; ++c)
            PIM_TRY(SequentialPeriodW(ctx, c, &ctx->periodCounts[c], n[c]));
    for (int c = 0; c < 3; ++c) {
        ctx->seqEdgeCounts[c] = n[c];
        ctx->periodScaledRGB[c] = PlainPeriodValue(ctx, c, ctx->periodCounts[c], n[c]);
    }
    return ToYxy(ctx, ctx->periodScaledRGB, units, result);
}

PimResult pimMeasureLCDYxyFixedSimW_M(DeviceContext* ctx, int32_t units, uint32_t red, uint32_t green,
                                      uint32_t blue, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kG5Types));
    ChromaResetCalHeaderMeasData_M(ctx);
    // Counts are narrowed to 16 bits, so 65536 becomes zero and is rejected.
    const std::uint16_t e[3] = {std::uint16_t(red), std::uint16_t(green), std::uint16_t(blue)};
    if (!e[0] || !e[1] || !e[2])
        return kPimErrBadArgument;
    PIM_TRY(EdgeTiming(ctx, e));
    for (int c = 0; c < 3; ++c)
        ctx->lcdValues[c] = EdgeValue(ctx, c, ctx->edgeCounts[c], e[c]);
    return ToYxy(ctx, ctx->lcdValues, units, result);
}

// These entry points act on the library's process-wide default context rather than a
// caller-supplied one.
PimResult pimCtdlMeasure16bit(int32_t units, int32_t mode, dYxy* result)
{
    return CtdlMeasure(&allocatedBlock, units, mode, result);
}

PimResult pimCTDLMeasureLCDSIM(uint16_t units, dYxy* result)
{
    return CtdlMeasure(&allocatedBlock, units, 1, result);
}

PimResult pimCTDLMeasureCRTAUTODARK(uint16_t units, dYxy* result)
{
    return CtdlMeasure(&allocatedBlock, units, 5, result);
}

// Raw 16-bit edge timing on the default context. The outputs are written only after all three
// results have been read.
PimResult pimCTDLMeasureRGBPeriod16Bit(uint32_t* red, uint32_t* green, uint32_t* blue, uint16_t eR,
                                       uint16_t eG, uint16_t eB)
{
    if (!red || !green || !blue)
        return kPimErrBadArgument;
    const std::uint16_t e[3] = {eR, eG, eB};
    std::uint32_t p[3];
    PIM_TRY(CtdlTiming(&allocatedBlock, e, p));
    *red = p[0];
    *green = p[1];
    *blue = p[2];
    return 0;
}

} // extern "C"
