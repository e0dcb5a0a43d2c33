// The decoded EEPROM record (from the device or from a caller's image) and
// the transfer of the whole EEPROM.

#include "Internal.h"

namespace pim {
namespace {

// Byte source: the device (one read per byte) or an image.
class Source
{
public:
    // Exactly one of the two pointers is set. An image, when present, wins, and its reads cannot
    // fail.
    explicit Source(DeviceContext* ctx) : mCtx(ctx) {}
    explicit Source(const std::uint8_t* image) : mImage(image) {}

    PimResult byte(unsigned address, std::uint8_t* out)
    {
        // Image reads are not bounds-checked: the image must cover every address a caller asks
        // for, up to byte 288 for ChromaParseEEPROMStruct_M.
        if (mImage) {
            *out = mImage[address];
            return 0;
        }
        return ChromaReadEEPROMByte_M(mCtx, std::uint8_t(address), out);
    }
    // Accumulates most significant byte first, so 12 34 56 78 gives 0x12345678. It stops at the
    // first failed byte and leaves *out untouched.
    PimResult u32(unsigned address, std::uint32_t* out)
    {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            PIM_TRY(byte(address + i, &b));
            v = (v << 8) | b;
        }
        *out = v;
        return 0;
    }
    PimResult u16(unsigned address, std::uint16_t* out)
    {
        std::uint8_t hi = 0, lo = 0;
        PIM_TRY(byte(address, &hi));
        PIM_TRY(byte(address + 1, &lo));
        *out = std::uint16_t((hi << 8) | lo);
        return 0;
    }
    PimResult f32(unsigned address, double* out)
    {
        std::uint32_t bits = 0;
        PIM_TRY(u32(address, &bits));
        *out = double(FloatFromBits(bits));
        return 0;
    }
    PimResult matrix(unsigned address, double out[9])
    {
        for (unsigned i = 0; i < 9; ++i)
            PIM_TRY(f32(address + 4 * i, &out[i]));
        return 0;
    }
    PimResult chars(unsigned address, char out[4])
    {
        for (unsigned i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            PIM_TRY(byte(address + i, &b));
            out[i] = char(b);
        }
        return 0;
    }
    // The unsigned word is widened to a signed 64-bit value before FillDateString, so values above
    // 0x7FFFFFFF stay positive.
    PimResult date(unsigned address, char out[32])
    {
        std::uint32_t t = 0;
        PIM_TRY(u32(address, &t));
        FillDateString(std::int64_t(t), out);
        return 0;
    }

private:
    DeviceContext* mCtx = nullptr;
    const std::uint8_t* mImage = nullptr;
};

PimResult MainFields(const DeviceContext* ctx, Source& s, DecodedEEPROM* r, bool names)
{
    std::uint32_t v32 = 0;
    std::uint16_t v16 = 0;
    PIM_TRY(s.u32(0, &v32));
    r->serialNumber = v32;
    PIM_TRY(s.u16(40, &v16));
    // The word at 40 is scaled by 1e-9, so 250 becomes 2.5e-7; the word at 42 is scaled by 0.01,
    // so 150 becomes 1.5.
    r->clockPeriod = v16 * 1e-9;
    PIM_TRY(s.u16(42, &v16));
    r->referenceDivisor = v16 * 0.01;
    for (unsigned c = 0; c < 3; ++c)
        PIM_TRY(s.u16(44 + 2 * c, &r->referenceValues[c]));
    PIM_TRY(s.f32(94, &r->tickLength));
    PIM_TRY(s.matrix(4, r->M1));
    PIM_TRY(s.date(50, r->dateM1));
    PIM_TRY(s.matrix(54, r->M2));
    PIM_TRY(s.date(90, r->dateM2));
    PIM_TRY(s.date(98, r->dateStamp));
    PIM_TRY(s.byte(102, &r->byte102));
    // Types 11 and 12 keep integer dark counts at 103 to 114; every other type keeps floats there.
    const bool counts = ctx->calibratorType == 11 || ctx->calibratorType == 12;
    for (unsigned c = 0; c < 3; ++c) {
        if (counts) {
            PIM_TRY(s.u32(103 + 4 * c, &v32));
            r->darkCounts[c] = v32;
        } else {
            PIM_TRY(s.f32(103 + 4 * c, &r->darkCurrents[c]));
        }
    }
    PIM_TRY(s.byte(115, &r->configByte));
    PIM_TRY(s.byte(121, &r->podID));
    for (unsigned i = 0; i < 4; ++i)
        PIM_TRY(s.byte(122 + i, &r->reservedBytes[i]));
    PIM_TRY(s.u16(126, &r->calDataVersion));
    // The two names at 144 and 148 are read only when the caller's names flag is set.
    if (names) {
        PIM_TRY(s.chars(144, r->nameCal1));
        PIM_TRY(s.chars(148, r->nameCal0));
    }
    return 0;
}

// Reads slots 2 and 3 in address order from 168 to 255. The caller decides whether the device has
// these slots.
PimResult SlotFields(Source& s, DecodedEEPROM* r)
{
    PIM_TRY(s.matrix(168, r->M3));
    PIM_TRY(s.chars(204, r->nameCal2));
    PIM_TRY(s.date(208, r->dateM3));
    PIM_TRY(s.matrix(212, r->M4));
    PIM_TRY(s.chars(248, r->nameCal3));
    return s.date(252, r->dateM4);
}

// Exactly one of in and out is non-null and selects reading or writing. The buffer must hold the
// size the device reports.
PimResult Transfer(DeviceContext* ctx, std::uint8_t* in, const std::uint8_t* out)
{
    std::uint16_t size = 0;
    PIM_TRY(ChromaDetermineEEPROMSize_M(ctx, &size));
    std::uint8_t letter = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 121, &letter));
    // A pod letter of 'M' selects the X accessors, which take the full 16-bit address. Other
    // devices use eight-bit addresses, which wrap above 255.
    const bool wide = letter == 'M';
    for (std::uint16_t a = 0; a < size; ++a) {
        if (in) {
            PIM_TRY(wide ? ChromaReadEEPROMByteX_M(ctx, a, &in[a])
                         : ChromaReadEEPROMByte_M(ctx, std::uint8_t(a), &in[a]));
        } else {
            PIM_TRY(wide ? ChromaWriteEEPROMByteX_M(ctx, a, out[a])
                         : ChromaWriteEEPROMByte_M(ctx, std::uint8_t(a), out[a]));
        }
    }
    return 0;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

PimResult ChromaReadEEPROMStruct_M(DeviceContext* ctx, DecodedEEPROM* record)
{
    if (!ctx || !record)
        return kPimErrBadArgument;
    // Support for function 8 gates both the two names in MainFields and the slot fields.
    const bool slots = pimSupportsFunction_M(ctx, 8) != 0;
    Source s(ctx);
    PIM_TRY(MainFields(ctx, s, record, slots));
    return slots ? SlotFields(s, record) : 0;
}

PimResult ChromaReadExtendedEEPROMStruct_M(DeviceContext* ctx, DecodedEEPROM* record)
{
    PIM_TRY(ChromaReadEEPROMStruct_M(ctx, record));
    // Types 23, 24 and 26 read extended bytes 128 to 139 as integer words, and other types read
    // them as floats. Only the matching field is written.
    const bool words = InSet(Types({23, 24, 26}), ctx->calibratorType);
    for (unsigned c = 0; c < 3; ++c) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < 4; ++i) {
            std::uint8_t b = 0;
            PIM_TRY(ChromaReadExtendedEEPROMByte_M(ctx, std::uint16_t(128 + 4 * c + i), &b));
            v = (v << 8) | b;
        }
        if (words)
            record->channelWords[c] = v;
        else
            record->channelFloats[c] = double(FloatFromBits(v));
    }
    return 0;
}

PimResult ChromaParseEEPROMStruct_M(DeviceContext* ctx, const uint8_t* image, DecodedEEPROM* record)
{
    if (!ctx || !image || !record)
        return kPimErrBadArgument;
    // With an image source no read can fail, so the discarded results lose nothing. The
    // configuration date comes from 285 to 288.
    Source s(image);
    (void)MainFields(ctx, s, record, pimSupportsFunction_M(ctx, 8) != 0);
    (void)s.date(285, record->configurationDate);
    return 0;
}

PimResult ChromaParseExtendedEEPROMStruct_M(DeviceContext* ctx, const uint8_t* image, DecodedEEPROM* record)
{
    PIM_TRY(ChromaParseEEPROMStruct_M(ctx, image, record));
    Source s(image);
    // Both readings of the words at 128 to 139 are stored, because no type-based choice is made
    // here.
    for (unsigned c = 0; c < 3; ++c) {
        std::uint32_t v = 0;
        (void)s.u32(128 + 4 * c, &v);
        record->channelWords[c] = v;
        record->channelFloats[c] = double(FloatFromBits(v));
        (void)s.f32(144 + 4 * c, &record->ambientFactors[c]);
        (void)s.u32(156 + 4 * c, &v);
        record->saturationLimits[c] = v;
    }
    (void)s.u16(140, &record->measurementTimeout);
    (void)s.byte(142, &record->timeoutControl);
    if (pimSupportsFunction_M(ctx, 8))
        (void)SlotFields(s, record);
    return 0;
}

// The buffer must hold at least the size that ChromaDetermineEEPROMSize_M reports. On failure, the
// bytes read before the error are already in it.
PimResult ChromaReadEntireEEPROM_M(DeviceContext* ctx, uint8_t* buffer)
{
    if (!ctx || !buffer)
        return kPimErrBadArgument;
    return Transfer(ctx, buffer, nullptr);
}

// A failure partway leaves the earlier bytes already written to the device.
PimResult ChromaWriteEntireEEPROM_M(DeviceContext* ctx, const uint8_t* buffer)
{
    if (!ctx || !buffer)
        return kPimErrBadArgument;
    return Transfer(ctx, nullptr, buffer);
}

} // extern "C"
