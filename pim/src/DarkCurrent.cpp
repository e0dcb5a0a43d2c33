// Dark currents: subtracted from readings, kept in the EEPROM as floats
// (most significant byte first) or, on the PLL-based models, in registers.

#include "Internal.h"

namespace pim {
namespace {

// Writes 0 to each address in [first, first + count) and stops at the first failed write, which
// leaves the earlier bytes already cleared.
PimResult ZeroBytes(DeviceContext* ctx, unsigned first, unsigned count)
{
    for (unsigned a = first; a < first + count; ++a)
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, std::uint8_t(a), 0));
    return 0;
}

// Stores the float's bit pattern most significant byte first; 1.0f (0x3F800000) becomes 0x3F,
// 0x80, 0x00, 0x00 at address to address + 3.
PimResult WriteFloat(DeviceContext* ctx, unsigned address, float value)
{
    const std::uint32_t bits = BitsFromFloat(value);
    for (unsigned i = 0; i < 4; ++i)
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, std::uint8_t(address + i), std::uint8_t(bits >> (24 - 8 * i))));
    return 0;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

PimResult ChromaResetDarkCurrent_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    const std::uint32_t type = ctx->calibratorType;
    // Three-channel types hold three floats at 103 to 114; types 6, 13 and 21 hold one float at
    // 103, and type 14 holds one at 44.
    if (InSet(kThreeDarkTypes, type)) {
        for (double& d : ctx->darkCurrent)
            d = 0.0;
        return ZeroBytes(ctx, 103, 12);
    }
    if (type == 6 || type == 13 || type == 21) {
        ctx->darkCurrent[0] = 0.0;
        return ZeroBytes(ctx, 103, 4);
    }
    if (type == 14) {
        ctx->darkCurrent[0] = 0.0;
        return ZeroBytes(ctx, 44, 4);
    }
    // PLL models keep their dark values in registers, so the cached counts are cleared and the
    // register write does the device-side reset.
    if (InSet(kPllTypes, type)) {
        for (int i = 0; i < 3; ++i) {
            ctx->darkCurrent[i] = 0.0;
            ctx->sigmaDarkCounts[i] = 0;
        }
        return SigmaSetDarkCurrent_M(ctx, 0, 0, 0);
    }
    return kPimErrNotAvailable;
}

PimResult ChromaStoreDarkCurrent_M(DeviceContext* ctx, const double values[3])
{
    if (!ctx || !ctx->isOpen)
        return kPimErrNotOpen;
    const std::uint32_t type = ctx->calibratorType;
    // Types of 28 and above are refused before any set lookup.
    if (type >= 28)
        return kPimErrNotAvailable;
    int channels = 0;
    if (InSet(kThreeDarkTypes, type))
        channels = 3;
    else if (InSet(kOneDarkTypes, type))
        channels = 1;
    else
        return kPimErrNotAvailable;
    if (!values)
        return kPimErrBadArgument;
    // A float cannot hold these; writing them would spoil the calibration data.
    for (int i = 0; i < channels; ++i)
        if (!std::isfinite(values[i]) || std::fabs(values[i]) > double(std::numeric_limits<float>::max()))
            return kPimErrBadArgument;
    // Channel i goes to base + 4i, so three channels land at 103, 107 and 111.
    const unsigned base = type == 14 ? 44 : 103;
    for (int i = 0; i < channels; ++i) {
        const float f = float(values[i]);
        // The cached EEPROM word is set before the write and the double after it. Channels already
        // written keep their new values when a later write fails.
        ctx->eeprom.darkCurrents[i] = BitsFromFloat(f);
        PIM_TRY(WriteFloat(ctx, base + 4 * unsigned(i), f));
        ctx->darkCurrent[i] = values[i];
    }
    return 0;
}

} // extern "C"
