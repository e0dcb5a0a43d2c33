// PLL-based device layer (types 10..12): the integration is timed by a PLL
// locked to a multiple of the display refresh.

#include "Internal.h"

namespace pim {
namespace {

// Drives the PLL registers of these models through short command frames, after checking that the
// device is open and that its type is allowed. SigmaSetPLLPeriodEx_M turns a refresh rate into N
// and R register values and writes C, N and R in that order. SigmaWaitForPLLToSettle_M polls the
// lock detector and records its status and the elapsed seconds in the context.
// SigmaSetDarkCurrent_M waits on that step before it sends values.
constexpr std::uint8_t kRegisterC = 240;
constexpr int kLockThreshold = 201;
constexpr int kLockSightings = 4;
constexpr std::int64_t kLockSeconds = 7;

// Every public entry runs this before any frame goes out. A closed context is reported as not open
// rather than as a bad argument.
PimResult Check(DeviceContext* ctx, TypeSet types)
{
    if (!ctx || !ctx->isOpen)
        return kPimErrNotOpen;
    if (!InSet(types, ctx->calibratorType))
        return kPimErrNotAvailable;
    return 0;
}

// In every frame the leading byte counts the bytes after it, for example {2, code, value}.
PimResult SendByte(DeviceContext* ctx, TypeSet types, std::uint8_t code, std::uint8_t value)
{
    PIM_TRY(Check(ctx, types));
    Reply reply;
    return Exchange(ctx, {2, code, value}, reply);
}

// The reply must hold at least the echo and one value byte, and the value is read from d[1].
PimResult ReadByte(DeviceContext* ctx, TypeSet types, std::uint8_t code, std::uint8_t* value)
{
    PIM_TRY(Check(ctx, types));
    if (!value)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Query(ctx, {1, code}, 2, reply));
    *value = reply.d[1];
    return 0;
}

PimResult SendWord(DeviceContext* ctx, std::uint8_t code, std::uint16_t value)
{
    PIM_TRY(Check(ctx, kPllRegisterTypes));
    Reply reply;
    return Exchange(ctx, {3, code, std::uint8_t(value >> 8), std::uint8_t(value & 0xFF)}, reply);
}

PimResult ReadWord(DeviceContext* ctx, std::uint8_t code, std::uint16_t* value)
{
    PIM_TRY(Check(ctx, kPllRegisterTypes));
    if (!value)
        return kPimErrBadArgument;
    Reply reply;
    PIM_TRY(Query(ctx, {1, code}, 3, reply));
    *value = BE16(reply.d + 1);
    return 0;
}

// Has no type check of its own, so each caller runs Check first.
PimResult Send32(DeviceContext* ctx, std::uint8_t code, std::uint32_t value)
{
    Reply reply;
    return Exchange(ctx,
                    {5, code, std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                     std::uint8_t(value)},
                    reply);
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

// The PLL output reference*R/N should equal 2560 times the refresh rate. For 60 Hz on the 750 kHz
// reference that target is 153600 Hz: d=376 gives m=round(77.0048)=77, and 750000*77/376 is about
// 153590 Hz. The defaults are used only if no candidate beats the starting error of 100.
PimResult SigmaSetPLLPeriodEx_M(DeviceContext* ctx, double refreshHz)
{
    PIM_TRY(Check(ctx, kPllTypes));
    // The frequency may come from a device reading: nonsense never reaches a register.
    if (!std::isfinite(refreshHz) || refreshHz <= 0.0)
        return kPimErrBadArgument;
    const bool firstGeneration = ctx->calibratorType == 10;
    const double reference = firstGeneration ? 1000000.0 : 750000.0;
    const int low = firstGeneration ? 475 : 350;
    const int high = firstGeneration ? 525 : 400;
    std::uint16_t chosenN = firstGeneration ? 521 : 376;
    std::uint16_t chosenR = firstGeneration ? 80 : 77;

    // Rates above 120 Hz are halved, so 144 Hz is computed as 72 Hz.
    const double f = refreshHz > 120.0 ? refreshHz / 2.0 : refreshHz;
    const double target = 2560.0 * f;
    double best = 100.0;
    for (int d = low; d <= high; ++d) {
        const std::uint16_t m = Saturate<std::uint16_t>(d * target / reference + 0.5);
        const double e1 = std::fabs(1.0 - target / (m * reference / d));
        const double e2 = std::fabs(1.0 - target / ((m + 1.0) * reference / d));
        // Both m and m+1 are tried for each d. Because the test is strict, a tie keeps the smaller
        // d found earlier.
        if (e1 < best) {
            chosenN = std::uint16_t(d);
            chosenR = m;
            best = e1;
        }
        if (e2 < best) {
            chosenN = std::uint16_t(d);
            chosenR = std::uint16_t(m + 1);
            best = e2;
        }
    }
    PIM_TRY(SigmaSetPLLRegisterC_M(ctx, kRegisterC));
    PIM_TRY(SigmaSetPLLRegisterN_M(ctx, chosenN));
    return SigmaSetPLLRegisterR_M(ctx, chosenR);
}

PimResult SigmaSetPLLPeriod_M(DeviceContext* ctx, uint32_t period)
{
    PIM_TRY(Check(ctx, Types({10})));
    return Send32(ctx, op::kSetPLLPeriod, period);
}

PimResult SigmaGetPLLPeriod_M(DeviceContext* ctx, uint64_t* period)
{
    PIM_TRY(Check(ctx, Types({10})));
    uint64_t value = 0;
    PIM_TRY(Query32(ctx, {1, op::kGetPLLPeriod}, &value));
    if (period)
        *period = value;
    return 0;
}

PimResult SigmaSetPLLRegisterC_M(DeviceContext* ctx, uint8_t value)
{
    return SendByte(ctx, kPllRegisterTypes, op::kSetPLLRegisterC, value);
}

PimResult SigmaGetPLLRegisterC_M(DeviceContext* ctx, uint8_t* value)
{
    return ReadByte(ctx, kPllRegisterTypes, op::kGetPLLRegisterC, value);
}

PimResult SigmaSetPLLRegisterN_M(DeviceContext* ctx, uint16_t value)
{
    PIM_TRY(Check(ctx, kPllRegisterTypes));
    // N values below 40 are refused before any frame is sent.
    if (value < 40)
        return kPimErrBadArgument;
    return SendWord(ctx, op::kSetPLLRegisterN, value);
}

PimResult SigmaGetPLLRegisterN_M(DeviceContext* ctx, uint16_t* value)
{
    return ReadWord(ctx, op::kGetPLLRegisterN, value);
}

PimResult SigmaSetPLLRegisterR_M(DeviceContext* ctx, uint16_t value)
{
    return SendWord(ctx, op::kSetPLLRegisterR, value);
}

PimResult SigmaGetPLLRegisterR_M(DeviceContext* ctx, uint16_t* value)
{
    return ReadWord(ctx, op::kGetPLLRegisterR, value);
}

PimResult SigmaReadLockDetect_M(DeviceContext* ctx, uint8_t* value)
{
    return ReadByte(ctx, kPllRegisterTypes, op::kReadLockDetect, value);
}

// pllSettleStatus is -1 while waiting and ends as 0, the check error, kPimErrNotAvailable or
// kPimErrPLLNotLocked. The loop polls without sleeping, and elapsed time is measured in whole
// seconds from the clock.
PimResult SigmaWaitForPLLToSettle_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->pllSettleStatus = -1;
    const PimResult checked = Check(ctx, kPllTypes);
    if (checked != 0) {
        ctx->pllSettleStatus = checked;
        return checked;
    }
    ctx->pllSettleSeconds = 0;
    Clock& clock = CurrentClock();
    const std::int64_t start = clock.nowSeconds();
    int sightings = 0;
    for (;;) {
        uint8_t lock = 0;
        if (SigmaReadLockDetect_M(ctx, &lock) != 0) {
            ctx->pllSettleStatus = kPimErrNotAvailable;
            return kPimErrNotAvailable;
        }
        // The sightings counter never resets, so four readings at or above the threshold succeed
        // even if they are not consecutive.
        if (lock >= kLockThreshold && ++sightings == kLockSightings) {
            ctx->pllSettleStatus = 0;
            return 0;
        }
        ctx->pllSettleSeconds = clock.nowSeconds() - start;
        if (ctx->pllSettleSeconds >= kLockSeconds) {
            ctx->pllSettleStatus = kPimErrPLLNotLocked;
            return kPimErrPLLNotLocked;
        }
    }
}

// The settle result is ignored, so the values are sent even when the PLL did not lock. The colours
// go red, green, blue and stop at the first failure.
PimResult SigmaSetDarkCurrent_M(DeviceContext* ctx, uint32_t red, uint32_t green, uint32_t blue)
{
    PIM_TRY(Check(ctx, kPllTypes));
    (void)SigmaWaitForPLLToSettle_M(ctx);
    PIM_TRY(Send32(ctx, op::kSetDarkCurrentRed, red));
    PIM_TRY(Send32(ctx, op::kSetDarkCurrentGreen, green));
    return Send32(ctx, op::kSetDarkCurrentBlue, blue);
}

PimResult SigmaSetMeasDataFormat_M(DeviceContext* ctx, uint8_t format)
{
    return SendByte(ctx, kPllTypes, op::kSetMeasDataFormat, format);
}

PimResult SigmaGetMeasDataFormat_M(DeviceContext* ctx, uint8_t* format)
{
    return ReadByte(ctx, kPllTypes, op::kGetMeasDataFormat, format);
}

PimResult SigmaSetTriggerMode_M(DeviceContext* ctx, uint8_t mode)
{
    return SendByte(ctx, Types({11}), op::kSetTriggerMode, mode);
}

PimResult SigmaGetTriggerMode_M(DeviceContext* ctx, uint8_t* mode)
{
    return ReadByte(ctx, Types({11}), op::kGetTriggerMode, mode);
}

} // extern "C"
