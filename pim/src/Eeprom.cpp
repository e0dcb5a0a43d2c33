// EEPROM parsers and accessors: every field is read one byte at a time and
// assembled most significant byte first into the EEPROM structure.

#include "Internal.h"

namespace pim {
namespace {

// Reads `count` bytes of the main EEPROM from `address`.
PimResult ReadMain(DeviceContext* ctx, unsigned address, unsigned count, std::uint8_t* out)
{
    // Addresses are narrowed to eight bits for the main EEPROM read, and the loop stops at the
    // first failure, leaving earlier bytes in out.
    for (unsigned i = 0; i < count; ++i) {
        const PimResult r = ChromaReadEEPROMByte_M(ctx, std::uint8_t(address + i), &out[i]);
        if (r != 0)
            return r;
    }
    return 0;
}

PimResult ReadExtended(DeviceContext* ctx, unsigned address, unsigned count, std::uint8_t* out)
{
    for (unsigned i = 0; i < count; ++i) {
        // The extended EEPROM takes 16-bit addresses, so offsets above 255 reach distinct bytes
        // here.
        const PimResult r = ChromaReadExtendedEEPROMByte_M(ctx, std::uint16_t(address + i), &out[i]);
        if (r != 0)
            return r;
    }
    return 0;
}

using Reader = PimResult (*)(DeviceContext*, unsigned, unsigned, std::uint8_t*);

// T is the destination field's type; the four bytes are assembled most significant first, so 00 00
// 01 02 yields 258. *out is written only on success.
template <typename T> PimResult Word32(DeviceContext* ctx, Reader read, unsigned address, T* out)
{
    std::uint8_t b[4];
    const PimResult r = read(ctx, address, 4, b);
    if (r == 0)
        *out = T(BE32(b));
    return r;
}

PimResult Word16(DeviceContext* ctx, unsigned address, std::uint16_t* out)
{
    std::uint8_t b[2];
    const PimResult r = ReadMain(ctx, address, 2, b);
    if (r == 0)
        *out = BE16(b);
    return r;
}

// The 32-bit word is reinterpreted as a float's bits, not converted numerically.
PimResult Float(DeviceContext* ctx, Reader read, unsigned address, float* out)
{
    std::uint8_t b[4];
    const PimResult r = read(ctx, address, 4, b);
    if (r == 0)
        *out = FloatFromBits(BE32(b));
    return r;
}

PimResult Floats(DeviceContext* ctx, unsigned address, unsigned count, float* out)
{
    for (unsigned i = 0; i < count; ++i) {
        const PimResult r = Float(ctx, ReadMain, address + 4 * i, &out[i]);
        if (r != 0)
            return r;
    }
    return 0;
}

PimResult Chars(DeviceContext* ctx, unsigned address, char* out)
{
    std::uint8_t b[4];
    const PimResult r = ReadMain(ctx, address, 4, b);
    if (r == 0)
        std::memcpy(out, b, 4);
    return r;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

uint64_t PIConvertToLong(const uint8_t bytes[4])
{
    return BE32(bytes);
}

// Returns the big-endian bit pattern as an integer; no float conversion takes place here.
uint32_t PIConvertToFloat(const uint8_t bytes[4])
{
    return BE32(bytes);
}

uint16_t PIConvertToWord(const uint8_t bytes[2])
{
    return BE16(bytes);
}

// Reports 0 whatever the host byte order.
int32_t IsBigEndian(void)
{
    return 0;
}

// Layout: serial 0–3, M1 4–39, words at 40, 42 and 44–49, timeM1 50, M2 54–89, timeM2 90, tick
// length 94, timestamp 98, dark words 103–114, single bytes at 102, 115 and 121, and version at
// 126. Fields read before a failure keep their new values.
PimResult PIParseChromaEEPROM_M(DeviceContext* ctx)
{
    PimEEPROMStructure& e = ctx->eeprom;
    PIM_TRY(Word32(ctx, ReadMain, 0, &e.serialNumber));
    PIM_TRY(Floats(ctx, 4, 9, e.M1));
    PIM_TRY(Word16(ctx, 40, &e.W40));
    PIM_TRY(Word16(ctx, 42, &e.W42));
    for (unsigned i = 0; i < 3; ++i)
        PIM_TRY(Word16(ctx, 44 + 2 * i, &e.W44[i]));
    PIM_TRY(Word32(ctx, ReadMain, 50, &e.timeM1));
    PIM_TRY(Floats(ctx, 54, 9, e.M2));
    PIM_TRY(Word32(ctx, ReadMain, 90, &e.timeM2));
    PIM_TRY(Float(ctx, ReadMain, 94, &e.tickLength));
    PIM_TRY(Word32(ctx, ReadMain, 98, &e.timeStamp));
    for (unsigned i = 0; i < 3; ++i)
        PIM_TRY(Word32(ctx, ReadMain, 103 + 4 * i, &e.darkCurrents[i]));
    PIM_TRY(ReadMain(ctx, 102, 1, &e.byte102));
    PIM_TRY(ReadMain(ctx, 115, 1, &e.configByte));
    PIM_TRY(ReadMain(ctx, 121, 1, &e.typeLetter));
    PIM_TRY(Word16(ctx, 126, &e.calDataVersion));
    // The named calibration slots are parsed only when the version is at least 32 and the type is
    // in kSlotTypes; otherwise parsing ends successfully here.
    if (e.calDataVersion < 32 || !InSet(kSlotTypes, ctx->calibratorType))
        return 0;
    PIM_TRY(Chars(ctx, 144, e.nameSlot1));
    PIM_TRY(Chars(ctx, 148, e.nameSlot0));
    PIM_TRY(Chars(ctx, 204, e.nameSlot2));
    PIM_TRY(Chars(ctx, 248, e.nameSlot3));
    PIM_TRY(Floats(ctx, 168, 9, e.M3));
    PIM_TRY(Floats(ctx, 212, 9, e.M4));
    PIM_TRY(Word32(ctx, ReadMain, 208, &e.timeM3));
    PIM_TRY(Word32(ctx, ReadMain, 252, &e.timeM4));
    return 0;
}

PimResult PIParseEEPROMpage2_M(DeviceContext* ctx)
{
    PimEEPROMStructure& e = ctx->eeprom;
    for (unsigned i = 0; i < 3; ++i) {
        // The same three words at 128 to 139 are stored as PLL words on PLL types and as timeouts
        // on all others.
        if (InSet(kPllTypes, ctx->calibratorType))
            PIM_TRY(Word32(ctx, ReadMain, 128 + 4 * i, &e.pllWords[i]));
        else
            PIM_TRY(Word32(ctx, ReadMain, 128 + 4 * i, &e.timeouts[i]));
    }
    PIM_TRY(Floats(ctx, 144, 3, e.ambientFactors));
    return 0;
}

// Uses the page-2 offsets, but through extended reads, and adds the saturation limits at 156 to
// 167.
PimResult PIParseExtendedEEPROM_M(DeviceContext* ctx)
{
    PimEEPROMStructure& e = ctx->eeprom;
    for (unsigned i = 0; i < 3; ++i)
        PIM_TRY(Word32(ctx, ReadExtended, 128 + 4 * i, &e.pllWords[i]));
    for (unsigned i = 0; i < 3; ++i)
        PIM_TRY(Float(ctx, ReadExtended, 144 + 4 * i, &e.ambientFactors[i]));
    for (unsigned i = 0; i < 3; ++i)
        PIM_TRY(Word32(ctx, ReadExtended, 156 + 4 * i, &e.saturationLimits[i]));
    return 0;
}

// This model uses its own layout: only the first three entries of M1 and M2 are filled, taken from
// scattered offsets (0, 28, 32 and 16, 36, 40), and the dark words start at 44.
PimResult GammaParsePS2EEPROM_M(DeviceContext* ctx)
{
    PimEEPROMStructure& e = ctx->eeprom;
    PIM_TRY(Word32(ctx, ReadMain, 8, &e.serialNumber));
    PIM_TRY(Float(ctx, ReadMain, 0, &e.M1[0]));
    PIM_TRY(Float(ctx, ReadMain, 28, &e.M1[1]));
    PIM_TRY(Float(ctx, ReadMain, 32, &e.M1[2]));
    PIM_TRY(Float(ctx, ReadMain, 16, &e.M2[0]));
    PIM_TRY(Float(ctx, ReadMain, 36, &e.M2[1]));
    PIM_TRY(Float(ctx, ReadMain, 40, &e.M2[2]));
    PIM_TRY(Word16(ctx, 6, &e.W42));
    PIM_TRY(Word32(ctx, ReadMain, 12, &e.timeM1));
    PIM_TRY(Word32(ctx, ReadMain, 24, &e.timeM2));
    for (unsigned i = 0; i < 3; ++i)
        PIM_TRY(Word32(ctx, ReadMain, 44 + 4 * i, &e.darkCurrents[i]));
    PIM_TRY(ReadMain(ctx, 121, 1, &e.typeLetter));
    PIM_TRY(Word16(ctx, 126, &e.calDataVersion));
    return 0;
}

// Reads the half-open range [first, end) into buffer starting at index 0; first 128 and end 132
// fill buffer[0..3]. An empty range returns 0 before buffer is checked.
PimResult ChromaReadEEPROM_M(DeviceContext* ctx, uint16_t first, uint16_t end, uint8_t* buffer)
{
    if (!ctx || !InSet(kPllTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    if (first >= end)
        return 0;
    if (!buffer)
        return kPimErrBadArgument;
    for (uint16_t a = first; a < end; ++a)
        PIM_TRY(ChromaReadExtendedEEPROMByte_M(ctx, a, &buffer[a - first]));
    return 0;
}

PimResult SigmaReadEEPROM_M(DeviceContext* ctx, uint16_t first, int32_t count, uint8_t* buffer)
{
    if (!ctx || !ctx->isOpen)
        return kPimErrNotOpen;
    if (!InSet(kPllRegisterTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    // Counts above 8192 return -1, and counts below 1 return 0 without touching buffer.
    if (count > 8192)
        return -1;
    if (count < 1)
        return 0;
    if (!buffer)
        return kPimErrBadArgument;
    for (int32_t i = 0; i < count; ++i) {
        const uint16_t address = uint16_t(first + i);
        // Addresses below 128 go through the main EEPROM and the rest through the extended one, so
        // first 126 with count 4 reads 126 and 127 from main and 128 and 129 from extended. The
        // address wraps at 16 bits.
        if (address < 128)
            PIM_TRY(ChromaReadEEPROMByte_M(ctx, uint8_t(address), &buffer[i]));
        else
            PIM_TRY(ChromaReadExtendedEEPROMByte_M(ctx, address, &buffer[i]));
    }
    return 0;
}

PimResult SigmaGetDarkCurrent_M(DeviceContext* ctx, uint64_t* red, uint64_t* green, uint64_t* blue)
{
    if (!ctx || !ctx->isOpen)
        return kPimErrNotOpen;
    // Type 10 reports success without writing any output.
    if (ctx->calibratorType == 10)
        return 0;
    if (!InSet(kPllRegisterTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    uint64_t values[3];
    for (unsigned i = 0; i < 3; ++i)
        PIM_TRY(Word32(ctx, ReadMain, 103 + 4 * i, &values[i]));
    // Outputs are written only after all three words have been read, and each output pointer may
    // be null to skip that channel.
    if (red)
        *red = values[0];
    if (green)
        *green = values[1];
    if (blue)
        *blue = values[2];
    return 0;
}

} // extern "C"
