// Luminance of the single-channel colorimeters, the single-channel
// measurement of type 21, their dark offsets, and the ambient measurements.

#include "Internal.h"

namespace pim {
namespace {

using LumReading = PimResult (*)(DeviceContext*, double*);

// kUnitFactor is applied only when WantsCandelas(units) holds; otherwise the value is returned as
// measured.
double Emissive(std::int32_t units, double v)
{
    return WantsCandelas(units) ? v * kUnitFactor : v;
}

// Same rule as Emissive, using the ambient unit factor.
double Ambient(std::int32_t units, double v)
{
    return WantsCandelas(units) ? v * kAmbientUnitFactor : v;
}

// Types 6, 13 and 14 take the given LCD reading, subtract dark current clamped at zero, then apply
// luminanceFactor and units. Types 23, 24, 26 and 21 are passed on only when g5AndChannel1 is set,
// which the period variant clears. Every other case returns kPimErrNotAvailable.
PimResult Luminance(DeviceContext* ctx, std::int32_t units, double* out, LumReading read, bool g5AndChannel1)
{
    PIM_TRY(NeedOpen(ctx));
    if (!out)
        return kPimErrBadArgument;
    const std::uint32_t type = ctx->calibratorType;
    if (InSet(Types({6, 13, 14}), type)) {
        // The reset comes first, so no count from an earlier reading is left in the context.
        ChromaResetCalHeaderMeasData_M(ctx);
        double value = 0.0;
        PIM_TRY(read(ctx, &value));
        // lcdValues[0] keeps the dark-corrected value before luminanceFactor and the unit
        // conversion.
        ctx->lcdValues[0] = std::max(value - ctx->darkCurrent[0], 0.0);
        *out = Emissive(units, ctx->lcdValues[0] * ctx->luminanceFactor);
        return 0;
    }
    if (g5AndChannel1 && InSet(Types({23, 24, 26}), type)) {
        dYxy yxy = {};
        // *out receives yxy.Y even when r reports a failure; yxy starts zeroed.
        const PimResult r = pimG5Measure_M(ctx, units, 1, &yxy);
        *out = yxy.Y;
        return r;
    }
    if (g5AndChannel1 && type == 21)
        return pimChannel1Measure_M(ctx, units, 1, 3, out);
    return kPimErrNotAvailable;
}

// Dark offset as a float in the EEPROM, most significant byte first.
PimResult StoreOneDark(DeviceContext* ctx, unsigned address, double offset)
{
    const float f = float(offset);
    // Non-finite input, or a double too large for a float, is refused before any byte is written.
    if (!std::isfinite(offset) || !std::isfinite(f))
        return kPimErrDeviceTimeout;
    const std::uint32_t bits = BitsFromFloat(f);
    // Shifts of 24, 16, 8 and 0 write the most significant byte first: bits 0x11223344 are stored
    // as 11, 22, 33, 44 at address to address + 3.
    for (unsigned i = 0; i < 4; ++i)
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, std::uint8_t(address + i), std::uint8_t(bits >> (24 - 8 * i))));
    // The context copies change only after all four writes succeeded. A failed write leaves them
    // as they were, though earlier bytes may already be in the EEPROM.
    ctx->eeprom.darkCurrents[0] = bits;
    ctx->darkCurrent[0] = offset;
    return 0;
}

// Averages numDarkMeas readings of the given function and stores the mean as the dark offset. Type
// 14 stores it at EEPROM address 44 and the other types at 103. The LCD readings it averages
// subtract no dark current themselves.
PimResult GammaPlusDark(DeviceContext* ctx, LumReading read)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, Types({6, 13, 14})));
    ChromaResetCalHeaderMeasData_M(ctx);
    const unsigned readings = ctx->numDarkMeas;
    if (readings < 1)
        return kPimErrBadArgument;
    double sum = 0.0;
    for (unsigned i = 0; i < readings; ++i) {
        double v = 0.0;
        PIM_TRY(read(ctx, &v));
        sum += v;
    }
    return StoreOneDark(ctx, ctx->calibratorType == 14 ? 44 : 103, sum / readings);
}

// Period of the green channel over count 1: the single-channel dark reading.
PimResult GreenPeriodOffset(DeviceContext* ctx, double* offset)
{
    std::uint64_t p = 0;
    PIM_TRY(ChromaMeasureGreenPeriod_M(ctx, &p, 1));
    // A zero period or an unset tick length would divide by zero.
    if (p == 0 || !(ctx->tickLength > 0.0))
        return kPimErrDeviceTimeout;
    *offset = 1.0 / (double(p) * ctx->tickLength);
    return 0;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

PimResult pimMeasureLCDLuminanceEdge_M(DeviceContext* ctx, int32_t units, double* luminance)
{
    // Passing true lets the G5 and channel-1 types answer as well.
    return Luminance(ctx, units, luminance, ChromaMeasureLCDLumEdge_M, true);
}

PimResult pimMeasureLCDLuminance_M(DeviceContext* ctx, int32_t units, double* luminance)
{
    return pimMeasureLCDLuminanceEdge_M(ctx, units, luminance);
}

PimResult pimMeasureLCDLuminanceEdgeEx_M(DeviceContext* ctx, int32_t units, double* luminance)
{
    return Luminance(ctx, units, luminance, ChromaMeasureLCDLumEdgeEx_M, true);
}

PimResult pimMeasureLCDLuminancePeriod_M(DeviceContext* ctx, int32_t units, double* luminance)
{
    // Passing false leaves types 21, 23, 24 and 26 with kPimErrNotAvailable.
    return Luminance(ctx, units, luminance, ChromaMeasureLCDLumPeriod_M, false);
}

PimResult pimMeasureLCDRawDataScaled_M(DeviceContext* ctx, double* value)
{
    PIM_TRY(NeedOpen(ctx));
    if (!value)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({5, 6, 8, 13, 14})));
    ChromaResetCalHeaderMeasData_M(ctx);
    double v = 0.0;
    PIM_TRY(ChromaMeasureLCDLumEdgeEx_M(ctx, &v));
    // Unlike Luminance, the subtraction is not clamped, so the value can be negative.
    ctx->lcdValues[0] = v - ctx->darkCurrent[0];
    *value = ctx->lcdValues[0];
    return 0;
}

// Methods 3 and 5 take half the green count per second of integration. Method 3 subtracts dark
// current, and method 5 keeps its value only when the count exceeds three quarters of
// numPeriodsToMeasure. Otherwise method 5 falls back to the period path without halving. Methods 1
// and 2 go straight to the period path, with the count halved for the adaptation. The result is
// scaled by a coefficient and the units.
PimResult pimChannel1Measure_M(DeviceContext* ctx, int32_t units, int32_t method, int16_t index,
                               double* luminance)
{
    PIM_TRY(NeedOpen(ctx));
    if (!luminance)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({21})));
    if (method != 1 && method != 2 && method != 3 && method != 5)
        return kPimErrNotAvailable;
    // The coefficient table has four entries per calibration.
    if (index < 0 || index > 3)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    double v = 0.0;
    bool period = method == 1 || method == 2;
    bool halved = period;
    if (method == 3 || method == 5) {
        // Red goes through the W command into rawCounts[1], green into rawCounts[0]; only the
        // green count is used.
        PIM_TRY(ChromaMeasureRedChannelW_M(ctx, 0, &ctx->rawCounts[1]));
        PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[0]));
        const double F = double(ctx->rawCounts[0]);
        const double seconds = double(ctx->integrationTicks) * 0.000001;
        if (!(seconds > 0.0))
            return kPimErrNoIntegrationTime;
        if (method == 3) {
            // Green 20000 counts with integrationTicks 100000 gives seconds 0.1 and 20000 × 0.5 /
            // 0.1 = 100000 before dark current. The result is floored at 0.0001.
            v = std::max(0.0001, F * 0.5 / seconds - ctx->darkCurrent[0]);
        } else if (ctx->rawCounts[0] > std::uint64_t(double(ctx->numPeriodsToMeasure) * 0.75)) {
            v = F * 0.5 / seconds;
        } else {
            period = true;
            halved = false;
        }
    }
    if (period) {
        if (!(ctx->tickLength > 0.0))
            return kPimErrZeroTimingWord;
        std::uint16_t e = 1;
        std::uint64_t P = 0;
        PIM_TRY(ChromaMeasureGreenPeriodW_M(ctx, &P, e));
        // emax is the largest edge count allowed; simModeNumEdges of 0 means 1.
        const std::uint64_t emax = ctx->simModeNumEdges ? ctx->simModeNumEdges : 1;
        const double ratioBase = halved ? double(P) * 0.5 : double(P);
        // The edge count is adapted only when the first period count is short of lcdTargetCount; a
        // zero count asks for emax directly.
        if (ctx->lcdTargetCount > double(P)) {
            const std::uint64_t k =
                P == 0 ? emax : AdaptCount(ctx->lcdTargetCount, std::uint64_t(ratioBase), emax);
            if (k != 1) {
                e = std::uint16_t(k);
                PIM_TRY(ChromaMeasureGreenPeriodW_M(ctx, &P, e));
            }
        }
        ctx->edgeCountsW[0] = e;
        ctx->edgeCounts[0] = P;
        // P 500 over e = 4 at tick 1e-6 gives 2 × 500 / 4 × 1e-6 = 0.00025. 1 / 0.00025 = 4000
        // before dark current, floored at 0.0001.
        const double denominator = double(2 * P) / e * ctx->tickLength;
        v = denominator > 0.0 ? std::max(0.0001, 1.0 / denominator - ctx->darkCurrent[0]) : 0.0001;
    }
    // The second calibration's coefficients start at entry 4, and index picks one of the four.
    const double coefficient = ctx->channel1Coefficients[(ctx->activeCalibration == 0 ? 0 : 4) + index];
    *luminance = Emissive(units, v * coefficient);
    return 0;
}

PimResult pimSetLCDLumDarkCurrent_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, Types({8})));
    ChromaResetCalHeaderMeasData_M(ctx);
    double offset = 0.0;
    PIM_TRY(GreenPeriodOffset(ctx, &offset));
    // Type 8 writes the offset to EEPROM address 103 as well as into the context.
    return StoreOneDark(ctx, 103, offset);
}

PimResult pimSetLCDGammaDarkCurrent_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, Types({5})));
    ChromaResetCalHeaderMeasData_M(ctx);
    double offset = 0.0;
    PIM_TRY(GreenPeriodOffset(ctx, &offset));
    // Type 5 keeps the offset only in the context; nothing is written to the EEPROM.
    ctx->darkCurrent[0] = offset;
    return 0;
}

PimResult pimSetGammaPlusDarkCurrentEdge_M(DeviceContext* ctx)
{
    return GammaPlusDark(ctx, ChromaMeasureLCDLumEdge_M);
}

PimResult pimSetGammaPlusDarkCurrent_M(DeviceContext* ctx)
{
    // Type 21 takes its own dark measurement; other types go to the averaged edge readings, whose
    // type check then applies.
    if (ctx && ctx->calibratorType == 21)
        return pimChannel1SetDarkCurrent_M(ctx);
    return GammaPlusDark(ctx, ChromaMeasureLCDLumEdge_M);
}

PimResult pimSetGammaPlusDarkCurrentPeriod_M(DeviceContext* ctx)
{
    return GammaPlusDark(ctx, ChromaMeasureLCDLumPeriod_M);
}

PimResult pimChannel1SetDarkCurrent_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, Types({21})));
    ChromaResetCalHeaderMeasData_M(ctx);
    std::uint64_t P = 0;
    PIM_TRY(ChromaMeasureGreenPeriodW_M(ctx, &P, 1));
    if (P == 0 || !(ctx->tickLength > 0.0))
        return kPimErrDeviceTimeout;
    // Computes the same 1/(P × tick) as GreenPeriodOffset, but through the W period command.
    return StoreOneDark(ctx, 103, 1.0 / (double(P) * ctx->tickLength));
}

// Runs edge timing on all three channels, adapts each channel short of lcdTargetCount up to emax,
// and repeats the timing once if any count changed. The per-channel values then go through
// ambientMatrix into Yxy.
PimResult pimMeasureAmbient_M(DeviceContext* ctx, int32_t units, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({20})));
    ChromaResetCalHeaderMeasData_M(ctx);
    const std::uint64_t emax = ctx->simModeNumEdges ? ctx->simModeNumEdges : 1;
    std::uint16_t e[3] = {1, 1, 1};
    PIM_TRY(EdgeTiming(ctx, e));
    bool changed = false;
    for (int c = 0; c < 3; ++c) {
        if (!(ctx->lcdTargetCount > double(ctx->edgeCounts[c])))
            continue;
        std::uint64_t k = AdaptCount(ctx->lcdTargetCount, ctx->edgeCounts[c], 65536);
        // Never more edges than the model allows.
        if (ctx->edgeCounts[c] == 0 || k >= 65536 || k > emax)
            k = emax;
        if (k != 1) {
            e[c] = std::uint16_t(k);
            changed = true;
        }
    }
    if (changed)
        PIM_TRY(EdgeTiming(ctx, e));
    double v[3];
    for (int c = 0; c < 3; ++c)
        v[c] = PeriodValue(ctx, c, ctx->edgeCounts[c], e[c]);
    // lcdValues keeps the per-channel values from before the matrix.
    std::memcpy(ctx->lcdValues, v, sizeof v);
    double xyz[3];
    if (MatMult(ctx->ambientMatrix, 3, 3, v, 3, 1, xyz) != 0 || !AllFinite(xyz, 3))
        return kPimErrMatrix;
    result->Y = xyz[1];
    const double sum = xyz[0] + xyz[1] + xyz[2];
    // With a zero sum, Y stays as computed (without unit conversion) and the chromaticities are
    // zeroed.
    if (sum == 0.0) {
        result->x = result->y = result->z = 0.0;
        return kPimErrZeroTristimulus;
    }
    result->x = xyz[0] / sum;
    result->y = xyz[1] / sum;
    result->z = xyz[2] / sum;
    // Units are applied only after the chromaticities are computed, so x, y and z do not depend on
    // them.
    result->Y = Ambient(units, result->Y);
    return 0;
}

PimResult pimMeasureAmbientLuminance_M(DeviceContext* ctx, int32_t units, double* luminance)
{
    PIM_TRY(NeedOpen(ctx));
    if (!luminance)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({25})));
    ChromaResetCalHeaderMeasData_M(ctx);
    std::uint64_t F = 0;
    std::uint8_t status = 0;
    PIM_TRY(ChromaTakeSingleChannelFreqMeas_M(ctx, 3, 0, &F, &status));
    *luminance = Ambient(units, double(F) * ctx->ambientFactors[1]);
    return 0;
}

} // extern "C"
