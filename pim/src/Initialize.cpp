// Initialisation: per-type timing constants, reference counts, matrices and
// defaults derived from the parsed EEPROM.

#include "Internal.h"

namespace pim {
namespace {

// Seconds per period-counter tick. DefaultTick picks among these by calibrator type and
// connection, while InitCompact and type 5 set the 1 µs tick directly.
constexpr double kTick1us = 1e-6;
constexpr double kTickThirdUs = 0.3333333e-6;
constexpr double kTickQuarterUs = 0.25e-6;
constexpr double kClock32us = 32e-6;
// Bit sets built by Types and tested with InSet, so a calibrator type of 64 or above belongs to
// none of them.
constexpr TypeSet kTick1usTypes = Types({2, 3, 6, 13, 14});
constexpr TypeSet kThirdUsTypes = Types({4, 7, 8});
constexpr TypeSet kMillisecondTimerTypes = Types({19, 20, 21, 22, 25, 27});

double Widen(float f)
{
    return double(f);
}

// An erased dark float (all 0xFF, a NaN) would make every reading NaN: absent means none.
double DarkOrZero(std::uint32_t bits)
{
    const float f = FloatFromBits(bits);
    // The all-ones test catches an erased word before it is read as a float, and isfinite also
    // turns any other NaN or infinity into a zero offset.
    return FloatPresent(bits) && std::isfinite(f) ? double(f) : 0.0;
}

// Only a present, finite, strictly positive stored tick length is taken; a zero or negative one
// falls back to DefaultTick.
bool Usable(float f)
{
    return FloatPresent(f) && std::isfinite(f) && f > 0.0f;
}

// With lcdTargetTime fixed at one second, the target count is the number of ticks in that second:
// a 1 µs tick gives 1,000,000 and a 0.25 µs tick gives 4,000,000.
void SetTarget(DeviceContext* ctx)
{
    ctx->lcdTargetTime = 1.0;
    // Without a tick length the target is unknown; the readings that need it refuse.
    ctx->lcdTargetCount = ctx->tickLength > 0.0 ? 1.0 / ctx->tickLength : 0.0;
}

// Set-up for types 14 and 16, which skip the tick-length and timing-word checks. Type 16 fills
// three channels and type 14 one. Reference counts are the raw W42 word at 32 µs per count, and
// the fixed target of 1,000,000 equals what SetTarget would give for the 1 µs tick set here.
PimResult InitCompact(DeviceContext* ctx)
{
    const PimEEPROMStructure& e = ctx->eeprom;
    ctx->clockPeriod = kClock32us;
    ctx->tickLength = kTick1us;
    const int channels = ctx->calibratorType == 16 ? 3 : 1;
    // For type 16, an erased first dark float clears all three offsets. Otherwise each used
    // channel goes through DarkOrZero, so a single erased entry still becomes 0.
    if (ctx->calibratorType == 16 && !FloatPresent(e.darkCurrents[0]))
        for (double& d : ctx->darkCurrent)
            d = 0.0;
    else
        for (int i = 0; i < channels; ++i)
            ctx->darkCurrent[i] = DarkOrZero(e.darkCurrents[i]);
    for (int i = 0; i < channels; ++i) {
        ctx->referenceCounts[i] = e.W42;
        ctx->referencePeriods[i] = e.W42 * kClock32us;
    }
    ctx->luminanceFactor = Widen(e.M1[0]);
    // wrLuminanceFactors takes M1 in the order 1, 0, 2, so its first two entries are M1's first
    // two swapped.
    ctx->wrLuminanceFactors[0] = Widen(e.M1[1]);
    ctx->wrLuminanceFactors[1] = Widen(e.M1[0]);
    ctx->wrLuminanceFactors[2] = Widen(e.M1[2]);
    ctx->lcdTargetTime = 1.0;
    ctx->lcdTargetCount = 1000000.0;
    ctx->monitorPeriods = 30;
    return 0;
}

// Tick length when the EEPROM supplies none. Types in kThirdUsTypes depend on the connection (USB
// a third of a microsecond, otherwise a quarter), and types 10 and 11 each have one fixed tick.
double DefaultTick(const DeviceContext* ctx)
{
    const bool usb = ctx->connectionKind == 1;
    if (InSet(kTick1usTypes, ctx->calibratorType))
        return kTick1us;
    if (InSet(kThirdUsTypes, ctx->calibratorType))
        return usb ? kTickThirdUs : kTickQuarterUs;
    if (ctx->calibratorType == 10)
        return kTickQuarterUs;
    if (ctx->calibratorType == 11)
        return kTickThirdUs;
    // No default for this type: missing, never another device's value.
    return 0.0;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

// Fills the context from its parsed EEPROM: generic defaults first, then a branch per calibrator
// type. Several types return early after SetTarget, and the rest fall through to the shared
// ambient, sync, PLL and timer steps. initStatus becomes 1 for an erased EEPROM and 2 for a zero
// timing word.
PimResult ChromaInitialize_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    // The device's current integration time is read first; if that fails, initialisation stops
    // before any default below is set.
    PIM_TRY(ChromaGetIntegrationTime_M(ctx, &ctx->integrationTicks));
    ctx->numMeasToAvg = 1;
    ctx->numDarkMeas = 1;
    ctx->monitorPeriods = 5;
    ctx->syncMode = 1;
    ctx->simModeNumEdges = 2048;

    const PimEEPROMStructure& e = ctx->eeprom;
    // A calibration version of all ones means the EEPROM was never written, so only the defaults
    // above are kept.
    if (e.calDataVersion == 0xFFFF) {
        ctx->initStatus = 1;
        return kPimErrNotProgrammed;
    }
    ctx->activeCalibration = 1;
    const std::uint32_t type = ctx->calibratorType;
    const bool usb = ctx->connectionKind == 1;
    if (type == 14 || type == 16)
        return InitCompact(ctx);
    if (type == 5) {
        ctx->tickLength = kTick1us;
        ctx->clockPeriod = usb ? kTick1us : kClock32us;
        SetTarget(ctx);
        return 0;
    }

    // A stored tick length is trusted only from calibration version 8 on.
    if (e.calDataVersion >= 8 && Usable(e.tickLength))
        ctx->tickLength = Widen(e.tickLength);
    else
        ctx->tickLength = DefaultTick(ctx);

    // Dark offsets are read only from version 13 on, and only when the first float is present;
    // otherwise all three are zero.
    if (e.calDataVersion >= 13 && FloatPresent(e.darkCurrents[0]))
        for (int i = 0; i < 3; ++i)
            ctx->darkCurrent[i] = DarkOrZero(e.darkCurrents[i]);
    else
        for (double& d : ctx->darkCurrent)
            d = 0.0;

    ctx->monitorFrequency = 0.0;
    ctx->numPeriodsToMeasure = 100;
    ctx->measureFlags = 0;

    if (InSet(kFrequencyFamily, type)) {
        // A zero in any of these words would divide by zero in k or leave a zero reference period.
        if (e.W42 == 0 || e.W40 == 0 || e.W44[0] == 0 || e.W44[1] == 0 || e.W44[2] == 0) {
            ctx->initStatus = 2;
            return kPimErrZeroTimingWord;
        }
        ctx->initStatus = 0;
        // Example: W42 1000 and W40 50 give k = 2e6; W44 of 3 then gives 6,000,000 counts after
        // rounding and a reference period of 6e6 × 50 ns = 0.3 s. Saturate keeps a huge product
        // from overflowing the count.
        const double k = 1e11 / (double(e.W42) * double(e.W40));
        for (int i = 0; i < 3; ++i) {
            ctx->referenceCounts[i] = Saturate<std::uint64_t>(e.W44[i] * k + 0.5);
            ctx->referencePeriods[i] = double(ctx->referenceCounts[i]) * e.W40 * 1e-9;
        }
        ctx->clockPeriod = e.W40 * 1e-9;
        for (int i = 0; i < 9; ++i)
            ctx->activeMatrix[i] = Widen(e.M1[i]);
    } else if (type == 6 || type == 13) {
        ctx->luminanceFactor = Widen(e.M1[0]);
        ctx->clockPeriod = e.W40 * 1e-9;
        ctx->darkCurrent[0] = DarkOrZero(e.darkCurrents[0]);
    } else if (type == 7) {
        for (int i = 0; i < 3; ++i)
            ctx->wrLuminanceFactors[i] = Widen(e.M1[i]);
        ctx->clockPeriod = usb ? 5e-6 : 3.75e-6;
        ctx->timerPeriod = 0.0;
        SetTarget(ctx);
        return 0;
    } else if (type == 8) {
        ctx->luminanceFactor = Widen(e.M1[0]);
        ctx->clockPeriod = e.W40 * 1e-9;
        ctx->darkCurrent[0] = DarkOrZero(e.darkCurrents[0]);
        ctx->timerPeriod = 0.0;
        SetTarget(ctx);
        return 0;
    } else if (type == 21) {
        // Type 21 takes eight of M1's floats as channel coefficients rather than a nine-entry
        // matrix.
        for (int i = 0; i < 8; ++i)
            ctx->channel1Coefficients[i] = Widen(e.M1[i]);
        ctx->clockPeriod = kTick1us;
        ctx->timerPeriod = 0.001024;
        SetTarget(ctx);
        return 0;
    }

    if (type == 20) {
        // The ambient factors are used only when all three are present; any erased one sets all
        // three to 1.0, leaving the averaged matrix unscaled.
        const bool present = FloatPresent(e.ambientFactors[0]) && FloatPresent(e.ambientFactors[1]) &&
                             FloatPresent(e.ambientFactors[2]);
        for (int r = 0; r < 3; ++r)
            ctx->ambientFactors[r] = present ? Widen(e.ambientFactors[r]) : 1.0;
        // Each ambient matrix entry is the mean of M1 and M2 at that position, scaled by its row's
        // factor: M1 2.0, M2 4.0 and factor 1.5 give 4.5.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                ctx->ambientMatrix[r * 3 + c] =
                    (Widen(e.M1[r * 3 + c]) + Widen(e.M2[r * 3 + c])) * 0.5 * ctx->ambientFactors[r];
    } else if (type == 25)
        ctx->ambientFactors[1] = FloatPresent(e.ambientFactors[1]) ? Widen(e.ambientFactors[1]) : 1.0;

    if (type == 22 || type == 25 || type == 27)
        ctx->syncMode = 2;

    // PLL types use the EEPROM saturation limits only when all three are programmed, and otherwise
    // 18000000 each. A failure to set the 60 period ends initialisation, while the result of the
    // settle wait is ignored.
    if (InSet(kPllTypes, type)) {
        ctx->sigmaConfig = e.configByte;
        ctx->numMeasToAvg = 1;
        ctx->numDarkMeas = 50;
        const bool limits = e.saturationLimits[0] != 0xFFFFFFFFu && e.saturationLimits[1] != 0xFFFFFFFFu &&
                            e.saturationLimits[2] != 0xFFFFFFFFu;
        for (int i = 0; i < 3; ++i)
            ctx->saturationLimits[i] = limits ? int64_t(e.saturationLimits[i]) : 18000000;
        PIM_TRY(SigmaSetPLLPeriodEx_M(ctx, 60.0));
        // The measurement layer locks again to the measured refresh.
        (void)SigmaWaitForPLLToSettle_M(ctx);
    }

    // The timer period is chosen by type, and every type that reaches this point then gets its
    // target from SetTarget.
    if (InSet(kMillisecondTimerTypes, type))
        ctx->timerPeriod = 0.001024;
    else if (InSet(kSlotTypes, type))
        ctx->timerPeriod = usb ? 0.021845333 : 0.016384;
    else
        ctx->timerPeriod = 0.0;
    SetTarget(ctx);
    return 0;
}

// Accepts any context, null included, and reports success without touching it.
PimResult GammaInitialize_M(DeviceContext*)
{
    return 0;
}

} // extern "C"
