#pragma once

// Helpers shared by the library's sources; nothing here is exported.

#include "Pim/Pim.h"
#include "Pim/PimClock.h"
#include "Pim/PimOpcodes.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>

// Returns the first failure of a sequence of steps.
#define PIM_TRY(expr)                                                                                        \
    do {                                                                                                     \
        const PimResult pimTryResult = (expr);                                                               \
        if (pimTryResult != 0)                                                                               \
            return pimTryResult;                                                                             \
    } while (0)

namespace pim {

namespace op = opcode;

// ---- calibrator types and capability sets -------------------------------

using TypeSet = std::uint64_t;

constexpr TypeSet Types(std::initializer_list<int> types)
{
    TypeSet set = 0;
    for (int t : types)
        set |= TypeSet(1) << t;
    return set;
}
constexpr TypeSet Range(int first, int last)
{
    TypeSet set = 0;
    for (int t = first; t <= last; ++t)
        set |= TypeSet(1) << t;
    return set;
}
inline bool InSet(TypeSet set, std::uint32_t type)
{
    return type < 64 && ((set >> type) & 1u) != 0;
}

// Sets of the device layer (the application layer adds its own beside these).
constexpr TypeSet kFrequencyFamily = Types({2, 3, 4, 9, 10, 11, 12, 19, 20}) | Range(22, 27);
constexpr TypeSet kPllTypes = Range(10, 12);
constexpr TypeSet kPllRegisterTypes = Types({11, 12});
constexpr TypeSet kSlotTypes = Types({23, 24, 26});
constexpr TypeSet kHalvingTypes = Types({19, 20, 22, 25, 27});
constexpr TypeSet kScaledWTypes = Types({19, 20}) | Range(22, 27);
constexpr TypeSet kThreeDarkTypes = Types({4, 9, 19, 20}) | Range(22, 27);
constexpr TypeSet kOneDarkTypes = Types({5, 6, 13, 14});

// ---- time -----------------------------------------------------------------

Clock& CurrentClock();

// ---- numbers ---------------------------------------------------------------

inline std::uint32_t BE32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline std::uint16_t BE16(const std::uint8_t* p)
{
    return std::uint16_t((p[0] << 8) | p[1]);
}
inline float FloatFromBits(std::uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
inline std::uint32_t BitsFromFloat(float f)
{
    std::uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}
// Erased EEPROM bytes read 0xFF: such a float is absent.
inline bool FloatPresent(std::uint32_t bits)
{
    return bits != 0xFFFFFFFFu;
}
inline bool FloatPresent(float f)
{
    return FloatPresent(BitsFromFloat(f));
}

// Narrowing that never leaves the target's range (NaN gives 0).
template <typename T> T Saturate(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= double(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return T(value);
}

inline bool AllFinite(const double* v, int n)
{
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(v[i]))
            return false;
    return true;
}

// ---- command protocol ------------------------------------------------------

struct Reply
{
    std::uint8_t d[8] = {};
    std::uint16_t count = 0;
};

// One frame and its reply.
PimResult Exchange(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, Reply& reply);
// A frame whose reply must carry at least `minCount` data bytes (-513 otherwise).
PimResult Query(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint16_t minCount,
                Reply& reply);
// A 32-bit value in d[1..4].
PimResult Query32(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint64_t* value);
// A frame repeated until d[0] echoes `echo`, at most five times (-510 after that).
PimResult QueryEchoed(DeviceContext* ctx, std::initializer_list<std::uint8_t> frame, std::uint8_t echo,
                      std::uint16_t minCount, Reply& reply);

// The EEPROM test writes of the open: the byte back to `value` whatever happened.
void RestoreEEPROMByte(DeviceContext* ctx, std::uint8_t address, std::uint8_t value);

// Seconds per period-counter tick, or -507 when the device has none.
PimResult TickLength(const DeviceContext* ctx, double* tick);

inline bool IsUsbSingleChannel(const DeviceContext* ctx)
{
    return (ctx->calibratorType == 5 || ctx->calibratorType == 6) && ctx->connectionKind == 1;
}

// ---- measurement ------------------------------------------------------------

// Foot-lamberts to candelas per square metre (the library's own constant, not 10.76/pi).
constexpr double kUnitFactor = 3.425014379251237;
constexpr double kAmbientUnitFactor = 10.76;
inline bool WantsCandelas(std::int32_t units)
{
    return std::uint16_t(units) == 1;
}
constexpr std::uint16_t kLockFlag = 1;
constexpr std::uint16_t kKnownFlag = 2;

// Channel value of a frequency count: F * h * (Kf / T).
double FrequencyValue(const DeviceContext* ctx, int channel, std::uint64_t count, double h);
// Channel value of a period result over n counts: K / ((2P / n) * tp) - D, at least 0.0001.
double PeriodValue(const DeviceContext* ctx, int channel, std::uint64_t period, double n);
// 0.5 on the models that count both edges of each pulse.
double HalvingFactor(const DeviceContext* ctx);
// Counts so that a reading lasts about the target: k = int(target / P + 0.5) in 1..limit;
// a zero result (nothing seen) takes the limit.
std::uint64_t AdaptCount(double target, std::uint64_t period, std::uint64_t limit);
// XYZ = M v and the Yxy record; -500, -501 as the conversion says.
PimResult ToYxy(const DeviceContext* ctx, const double v[3], std::int32_t units, dYxy* out);
// Refresh synchronisation of the automatic methods (types 2, 3, 4, 19 and G5 method 4).
PimResult Synchronise(DeviceContext* ctx);
// The three-channel method with its frequency and period paths; `truncatedThreshold`
// compares with trunc(N * 0.75) instead of N * 0.75.
PimResult ThreeChannelMeasure(DeviceContext* ctx, std::int32_t units, dYxy* out, bool truncatedThreshold);

// The 16-bit method of type 27 on the context given (mode 1 LCD, 5 CRT).
PimResult CtdlMeasure(DeviceContext* ctx, std::int32_t units, std::int32_t mode, dYxy* out);
// Edge timing of all three channels with counts e (16-bit family).
PimResult EdgeTiming(DeviceContext* ctx, const std::uint16_t e[3]);
void CheckTimeouts(DeviceContext* ctx);
PimResult TimeoutResult(const DeviceContext* ctx, PimResult result);

// Checks shared by the application functions.
inline PimResult NeedOpen(const DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    return ctx->isOpen == 1 ? 0 : kPimErrNotOpen;
}
inline PimResult NeedType(const DeviceContext* ctx, TypeSet set)
{
    return InSet(set, ctx->calibratorType) ? 0 : kPimErrNotAvailable;
}

// ---- calibration --------------------------------------------------------------

// Saves set 1 as the factory copy when the device has none yet.
PimResult FactoryCopyIfNeeded(DeviceContext* ctx);
// Makes calibration `index` (0..3) of the context copies the active matrix.
void ActivateCalibration(DeviceContext* ctx, int index);
// Writes one of the user calibration files into the configured folder; false
// (and the reason logged) when it could not be written.
bool WriteCalibrationFile(const char* name, const double* R, const double* K, int n, const double* M,
                          const double (*xyz)[3], const double (*channels)[3]);

} // namespace pim
