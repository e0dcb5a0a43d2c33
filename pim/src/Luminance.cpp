// Luminance, raw readings, the method-selected Yxy measurement and the dark
// current entry points: mostly dispatch by calibrator type.

#include "Internal.h"

namespace pim {
namespace {

// Exposes C entry points that read luminance, raw channel counts and range luminances, take a Yxy
// reading by a chosen method, and set or read dark current. Most of them check that the context is
// open and that the output pointer is non-null, then branch on ctx->calibratorType to a
// device-layer routine. Several finish through Overrange, so saturation is reported only for type
// 11. Intermediate values are left in the context (scaledRGB, rawCounts, lcdValues,
// luminanceState, darkCurrent), where other calls read them. kLcdDarkTypes is the set that the Ex
// dark-current calls route to the LCD routine.
constexpr TypeSet kLcdDarkTypes = Types({4, 9, 18, 19, 20}) | Range(22, 27);

double Units(std::int32_t units, double value)
{
    // Only a units value that WantsCandelas accepts scales the reading by kUnitFactor. Any other
    // value passes it through unchanged, so each reading must go through here exactly once.
    return WantsCandelas(units) ? value * kUnitFactor : value;
}

PimResult Overrange(const DeviceContext* ctx)
{
    // Saturation flags become an error only for calibrator type 11; for every other type a set
    // flag still yields success.
    return ctx->calibratorType == 11 && ctx->saturationFlags ? PimResult(kPimErrSaturated) : PimResult(0);
}

// Range luminances of the luminance-only models: channel c times its factor.
void RangeLuminances(const DeviceContext* ctx, const double v[3], double L[3])
{
    // Range 0 takes factor 1 and range 1 takes factor 0. The range test in pimMeasureLuminance_M
    // subtracts the same factor as the margin of each lower range.
    L[0] = v[0] * ctx->wrLuminanceFactors[1];
    L[1] = v[1] * ctx->wrLuminanceFactors[0];
    L[2] = v[2] * ctx->wrLuminanceFactors[2];
}

PimResult AveragedDarkCounts(DeviceContext* ctx, unsigned readings)
{
    // The average divides by the number of readings.
    if (readings < 1)
        return kPimErrBadArgument;
    // The stored dark counts are set to zero before any reading is taken; the averaged means
    // replace them at the end.
    PIM_TRY(SigmaSetDarkCurrent_M(ctx, 0, 0, 0));
    double sum[3] = {0.0, 0.0, 0.0};
    for (unsigned i = 0; i < readings; ++i) {
        std::uint64_t c[3];
        PIM_TRY(ChromaMeasureRedChannel_M(ctx, &c[0]));
        PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &c[1]));
        PIM_TRY(ChromaMeasureBlueChannel_M(ctx, &c[2]));
        for (int k = 0; k < 3; ++k)
            sum[k] += double(c[k]);
    }
    std::uint32_t mean[3];
    // Each mean is clamped at zero and has 0.5 added before Saturate converts it to the 32-bit
    // width, e.g. 3 readings summing to 10 give 3.33 + 0.5 = 3.83 before conversion.
    for (int k = 0; k < 3; ++k)
        mean[k] = Saturate<std::uint32_t>(std::max(0.0, sum[k] / readings) + 0.5);
    return SigmaSetDarkCurrent_M(ctx, mean[0], mean[1], mean[2]);
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

PimResult pimMeasureRawDataScaled_M(DeviceContext* ctx, double values[3])
{
    PIM_TRY(NeedOpen(ctx));
    if (!values)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    PIM_TRY(NeedType(ctx, Range(2, 27)));
    const std::uint32_t type = ctx->calibratorType;
    // Colour types take the device's scaled RGB triple directly. Types 15, 17 and 21 pass the type
    // check but match no branch and end with kPimErrNotAvailable.
    if (InSet(Types({2, 3, 4, 7, 9, 10, 11, 12, 16, 18, 19, 20}) | Range(22, 27), type)) {
        PIM_TRY(ChromaMeasureRGBScaled_M(ctx, values));
        return Overrange(ctx);
    }
    if (InSet(Types({5, 6, 13, 14}), type)) {
        // Single-channel types read one counter into rawCounts[0]: types 5 and 6 read the green
        // channel, types 13 and 14 the red.
        if (type == 5 || type == 6)
            PIM_TRY(ChromaMeasureGreenChannel_M(ctx, &ctx->rawCounts[0]));
        else
            PIM_TRY(ChromaMeasureRedChannel_M(ctx, &ctx->rawCounts[0]));
        const double seconds = double(ctx->integrationTicks) * ctx->clockPeriod;
        // The negated test also catches a NaN period, not only zero ticks.
        if (!(seconds > 0.0))
            return kPimErrNoIntegrationTime;
        // Counts per second minus the stored dark rate, floored at zero: 500 counts over 1000
        // ticks of 1e-6 s is 500000 per second, less darkCurrent[0]. The value is also kept in
        // scaledRGB[0], which the luminance callers read.
        const double value = std::max(0.0, double(ctx->rawCounts[0]) / seconds - ctx->darkCurrent[0]);
        ctx->scaledRGB[0] = value;
        values[0] = value;
        return 0;
    }
    if (type == 8) {
        PIM_TRY(ChromaMeasureLCDLum_M(ctx, &ctx->scaledRGB[0]));
        values[0] = ctx->scaledRGB[0];
        return 0;
    }
    return kPimErrNotAvailable;
}

PimResult pimMeasureLuminance_M(DeviceContext* ctx, int32_t units, double* luminance)
{
    PIM_TRY(NeedOpen(ctx));
    if (!luminance)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    PIM_TRY(NeedType(ctx, Range(2, 27)));
    const std::uint32_t type = ctx->calibratorType;
    double value = 0.0;
    dYxy yxy = {};
    // Types 5, 8, 15, 17, 18 and 25 pass the type check but have no case, so they return
    // kPimErrNotAvailable.
    switch (type) {
    case 2:
    case 3:
    case 4:
    case 10:
    case 11:
    case 12:
    case 19:
    case 23: {
        double xyz[3];
        PIM_TRY(ChromaMeasureXYZ_M(ctx, xyz));
        // The Y of the device's XYZ is the luminance.
        value = Units(units, xyz[1]);
        break;
    }
    case 6:
    case 13:
    case 14:
        // The nested call repeats the open, reset and type checks; its scaled value is multiplied
        // by luminanceFactor before unit conversion.
        PIM_TRY(pimMeasureRawDataScaled_M(ctx, ctx->scaledRGB));
        value = Units(units, ctx->scaledRGB[0] * ctx->luminanceFactor);
        break;
    case 7:
    case 16: {
        double v[3], L[3];
        PIM_TRY(ChromaMeasureRGBScaled_M(ctx, v));
        RangeLuminances(ctx, v, L);
        // Picks the highest range that is not more than the lower range's margin below the next
        // one. With L = {5, 4, 3.5} and wrLuminanceFactors[0] = 1, 3.5 >= 4 - 1, so range 2 is
        // chosen and luminanceState records 2.
        if (L[2] >= L[1] - ctx->wrLuminanceFactors[0]) {
            value = L[2];
            ctx->luminanceState = 2;
        } else if (L[1] >= L[0] - ctx->wrLuminanceFactors[1]) {
            value = L[1];
            ctx->luminanceState = 1;
        } else {
            value = L[0];
            ctx->luminanceState = 0;
        }
        value = Units(units, value);
        break;
    }
    case 9:
    case 20:
    case 22:
    case 27:
        // The units go into the LCD call, so yxy.Y is already converted and Units is not applied
        // again.
        PIM_TRY(pimMeasureLCDYxy_M(ctx, units, &yxy));
        value = yxy.Y;
        break;
    case 21:
        // Returns directly, skipping the Overrange check that the other cases get.
        return pimChannel1Measure_M(ctx, units, 3, 3, luminance);
    case 24:
    case 26: {
        // Type 26 with no active calibration uses method 4 (synchronise, then the frequency/edge
        // method); every other case here uses method 1.
        const int method = type == 26 && ctx->activeCalibration == 0 ? 4 : 1;
        // Y is written even when the call fails, and the call's own result is returned without
        // Overrange.
        const PimResult r = pimG5Measure_M(ctx, units, method, &yxy);
        *luminance = yxy.Y;
        return r;
    }
    default:
        return kPimErrNotAvailable;
    }
    *luminance = value;
    return Overrange(ctx);
}

PimResult pimAutoMeasureLuminance_M(DeviceContext* ctx, int32_t units, double* luminance)
{
    PIM_TRY(NeedOpen(ctx));
    if (!luminance)
        return kPimErrBadArgument;
    // Only the upper bound is checked here. The reset is done per branch, because pimG5Measure_M
    // resets on its own.
    const std::uint32_t type = ctx->calibratorType;
    if (type > 27)
        return kPimErrNotAvailable;
    if (InSet(Types({19, 20}) | Range(22, 27), type)) {
        dYxy yxy = {};
        // Method 5 is the frequency/edge measurement without synchronising to the refresh.
        const PimResult r = pimG5Measure_M(ctx, units, 5, &yxy);
        *luminance = yxy.Y;
        return r;
    }
    if (InSet(Types({6, 13, 14}), type)) {
        ChromaResetCalHeaderMeasData_M(ctx);
        PIM_TRY(pimMeasureRawDataScaled_M(ctx, ctx->scaledRGB));
        // A counter above three quarters of numPeriodsToMeasure keeps the scaled reading. With 100
        // periods the cut is 75, so 80 counts use scaledRGB[0], while 40 counts switch to the
        // edge-timed LCD reading, which is reduced by the dark value and floored at zero.
        const std::uint64_t th = std::uint64_t(double(ctx->numPeriodsToMeasure) * 0.75);
        double value;
        if (ctx->rawCounts[0] > th) {
            value = ctx->scaledRGB[0] * ctx->luminanceFactor;
        } else {
            PIM_TRY(ChromaMeasureLCDLumEdge_M(ctx, &ctx->lcdValues[0]));
            ctx->lcdValues[0] = std::max(0.0, ctx->lcdValues[0] - ctx->darkCurrent[0]);
            value = ctx->lcdValues[0] * ctx->luminanceFactor;
        }
        *luminance = Units(units, value);
        return 0;
    }
    if (type == 21)
        return pimChannel1Measure_M(ctx, units, 5, 3, luminance);
    return kPimErrNotAvailable;
}

PimResult pimMeasureWRLuminance_M(DeviceContext* ctx, int32_t units, double values[3])
{
    PIM_TRY(NeedOpen(ctx));
    if (!values)
        return kPimErrBadArgument;
    // Only these two types yield three range luminances; saturation is not checked on this path.
    PIM_TRY(NeedType(ctx, Types({7, 16})));
    ChromaResetCalHeaderMeasData_M(ctx);
    double v[3], L[3];
    PIM_TRY(ChromaMeasureRGBScaled_M(ctx, v));
    RangeLuminances(ctx, v, L);
    for (int c = 0; c < 3; ++c)
        values[c] = Units(units, L[c]);
    return 0;
}

PimResult pimMeasureRawData_M(DeviceContext* ctx, uint64_t counts[3])
{
    PIM_TRY(NeedOpen(ctx));
    if (!counts)
        return kPimErrBadArgument;
    ChromaResetCalHeaderMeasData_M(ctx);
    // Types 8, 13, 14, 15 and 17 are rejected before the device read.
    PIM_TRY(NeedType(ctx, Range(2, 7) | Range(9, 12) | Types({16}) | Range(18, 27)));
    PIM_TRY(ChromaMeasureRawData_M(ctx, counts));
    return Overrange(ctx);
}

PimResult pimG4CLMeasure_M(DeviceContext* ctx, int32_t units, int32_t method, dYxy* result)
{
    PIM_TRY(NeedOpen(ctx));
    if (!result)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({9, 20}) | Range(22, 27)));
    ChromaResetCalHeaderMeasData_M(ctx);
    // Methods 1 and 2 hand off to the LCD simultaneous and sequential routines, which run their
    // own open and type checks.
    switch (method) {
    case 1:
        return pimMeasureLCDYxySim_M(ctx, units, result);
    case 2:
        return pimMeasureLCDYxySeq_M(ctx, units, result);
    case 3: {
        double xyz[3];
        PIM_TRY(ChromaMeasureXYZ_M(ctx, xyz));
        result->Y = xyz[1];
        const double sum = xyz[0] + xyz[1] + xyz[2];
        if (sum == 0.0) {
            result->x = result->y = result->z = 0.0;
            return kPimErrZeroTristimulus;
        }
        result->x = xyz[0] / sum;
        result->y = xyz[1] / sum;
        result->z = xyz[2] / sum;
        // Units are converted only after the chromaticity succeeds; on a zero sum the returned Y
        // stays unconverted.
        result->Y = Units(units, result->Y);
        return 0;
    }
    case 4:
        // Method 4 synchronises the integration time to the refresh first; method 5 measures with
        // whatever integration time is already set.
        PIM_TRY(Synchronise(ctx));
        return ThreeChannelMeasure(ctx, units, result, false);
    case 5:
        return ThreeChannelMeasure(ctx, units, result, false);
    default:
        // No reading: the zeroed channel values through the conversion.
        return ToYxy(ctx, ctx->scaledRGB, units, result);
    }
}

PimResult pimSetDarkCurrent_M(DeviceContext* ctx, uint16_t count)
{
    PIM_TRY(NeedOpen(ctx));
    const std::uint32_t type = ctx->calibratorType;
    if (type > 27)
        return kPimErrNotAvailable;
    // count is used only on the averaged-counts route. The LCD and gamma sets are tested first, so
    // a type also in kPllTypes takes those routes. Types 23 and 24 are absent from this LCD set,
    // though kLcdDarkTypes holds them.
    if (InSet(Types({4, 9, 18, 19, 20, 22, 25, 26, 27}), type))
        return pimSetLCDDarkCurrent_M(ctx);
    if (InSet(Types({5, 6, 13, 14}), type))
        return pimSetGammaPlusDarkCurrent_M(ctx);
    if (InSet(kPllTypes, type))
        return AveragedDarkCounts(ctx, count);
    return kPimErrNotAvailable;
}

PimResult pimSetDarkCurrentEx_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    ChromaResetCalHeaderMeasData_M(ctx);
    const std::uint32_t type = ctx->calibratorType;
    // Types below 4 are refused here, although pimSetDarkCurrent_M accepts them. The averaged
    // route takes its reading count from numDarkMeas, which AveragedDarkCounts rejects when it is
    // zero.
    if (type < 4 || type > 27)
        return kPimErrNotAvailable;
    if (InSet(kLcdDarkTypes, type))
        return pimSetLCDDarkCurrent_M(ctx);
    if (InSet(Types({5, 6, 13, 14}), type))
        return pimSetGammaPlusDarkCurrent_M(ctx);
    if (type == 21)
        return pimChannel1SetDarkCurrent_M(ctx);
    if (InSet(kPllTypes, type))
        return AveragedDarkCounts(ctx, ctx->numDarkMeas);
    return kPimErrNotAvailable;
}

PimResult pimGetDarkCurrentEx_M(DeviceContext* ctx, double values[3])
{
    PIM_TRY(NeedOpen(ctx));
    if (!values)
        return kPimErrBadArgument;
    const std::uint32_t type = ctx->calibratorType;
    if (type > 27)
        return kPimErrNotAvailable;
    // LCD types return the offsets cached in the context, without a device read.
    if (InSet(kLcdDarkTypes, type)) {
        for (int c = 0; c < 3; ++c)
            values[c] = ctx->darkCurrent[c];
        return 0;
    }
    // Single-channel types write only values[0]; values[1] and values[2] keep whatever the caller
    // passed in.
    if (InSet(Types({5, 6, 13, 14, 21}), type)) {
        values[0] = ctx->darkCurrent[0];
        return 0;
    }
    if (type == 11 || type == 12) {
        uint64_t d[3];
        PIM_TRY(SigmaGetDarkCurrent_M(ctx, &d[0], &d[1], &d[2]));
        for (int c = 0; c < 3; ++c)
            values[c] = double(d[c]);
        return 0;
    }
    return kPimErrNotAvailable;
}

PimResult pimGetDarkCurrent_M(DeviceContext* ctx, uint64_t* red, uint64_t* green, uint64_t* blue)
{
    // Only a null context is refused; no open check runs before the type check.
    if (!ctx)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({11, 12})));
    return SigmaGetDarkCurrent_M(ctx, red, green, blue);
}

} // extern "C"
