// The calibration area of the EEPROM: the two classic sets, the numbered
// slots, their copies in the context and the selection of the active matrix.

#include "Internal.h"

namespace pim {
namespace {

// The restore set lists the same types as kFitTypes, and the numbered set the same as kFitV2Types.
// Selection also admits type 21.
constexpr TypeSet kSelectTypes = Types({2, 3, 4, 9, 11, 12}) | Range(19, 27);
constexpr TypeSet kRestoreTypes = Types({2, 3, 4, 9, 11, 12, 19, 20}) | Range(22, 27);
constexpr TypeSet kNumberedTypes = Types({4, 9, 11, 12, 19, 20}) | Range(22, 27);
// Their EEPROM keeps serial number, timing word and dark currents where the
// calibration sets of the other layouts lie.
constexpr TypeSet kCompactTypes = Types({14, 16});

// EEPROM byte addresses of one set: nine 4-byte floats from matrix (36 bytes), a 4-byte time and a
// 4-byte tag.
struct Slot
{
    std::uint8_t matrix;
    std::uint8_t time;
    std::uint8_t tag;
};
// Index 0 is the factory copy (matrix 54..89, time 90..93), and index 1 is the user set (matrix
// 4..39, time 50..53). Index 2 uses matrix 168..203, tag 204..207 and time 208..211; index 3 ends
// at byte 255.
constexpr Slot kSlots[4] = {{54, 90, 148}, {4, 50, 144}, {168, 208, 204}, {212, 252, 248}};

// Context copy of each index, with 0 mapped to M2 and 1 to M1. Any index other than 0..2 falls to
// M4, so callers must check the range first.
float* CopyMatrix(DeviceContext* ctx, int index)
{
    switch (index) {
    case 0:
        return ctx->eeprom.M2;
    case 1:
        return ctx->eeprom.M1;
    case 2:
        return ctx->eeprom.M3;
    default:
        return ctx->eeprom.M4;
    }
}
uint64_t* CopyTime(DeviceContext* ctx, int index)
{
    switch (index) {
    case 0:
        return &ctx->eeprom.timeM2;
    case 1:
        return &ctx->eeprom.timeM1;
    case 2:
        return &ctx->eeprom.timeM3;
    default:
        return &ctx->eeprom.timeM4;
    }
}
char* CopyTag(DeviceContext* ctx, int index)
{
    switch (index) {
    case 0:
        return ctx->eeprom.nameSlot0;
    case 1:
        return ctx->eeprom.nameSlot1;
    case 2:
        return ctx->eeprom.nameSlot2;
    default:
        return ctx->eeprom.nameSlot3;
    }
}

// Big-endian: the first byte is the most significant, so the bytes 0x12 0x34 0x56 0x78 give
// 0x12345678. Addresses wrap modulo 256 through the uint8_t cast.
PimResult Read32(DeviceContext* ctx, unsigned address, std::uint32_t* out)
{
    std::uint32_t v = 0;
    for (unsigned i = 0; i < 4; ++i) {
        std::uint8_t b = 0;
        PIM_TRY(ChromaReadEEPROMByte_M(ctx, std::uint8_t(address + i), &b));
        v = (v << 8) | b;
    }
    *out = v;
    return 0;
}

// Most significant byte first, the mirror of Read32. A failed byte stops the write and leaves the
// earlier bytes already written.
PimResult Write32(DeviceContext* ctx, unsigned address, std::uint32_t v)
{
    for (unsigned i = 0; i < 4; ++i)
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, std::uint8_t(address + i), std::uint8_t(v >> (24 - 8 * i))));
    return 0;
}

// out is written only after all nine reads succeed.
PimResult ReadMatrix(DeviceContext* ctx, unsigned address, float out[9])
{
    float m[9];
    for (int i = 0; i < 9; ++i) {
        std::uint32_t bits = 0;
        PIM_TRY(Read32(ctx, address + 4 * unsigned(i), &bits));
        m[i] = FloatFromBits(bits);
    }
    std::memcpy(out, m, sizeof m);
    return 0;
}

// A set's matrix and time from the EEPROM into its context copy.
PimResult LoadCopy(DeviceContext* ctx, int index)
{
    // Both reads finish before either context copy changes, so a failure leaves the copy as it
    // was.
    float m[9];
    std::uint32_t time = 0;
    PIM_TRY(ReadMatrix(ctx, kSlots[index].matrix, m));
    PIM_TRY(Read32(ctx, kSlots[index].time, &time));
    std::memcpy(CopyMatrix(ctx, index), m, sizeof m);
    *CopyTime(ctx, index) = time;
    return 0;
}

// Byte by byte; a failure partway leaves a partial copy in the EEPROM.
PimResult CopyBytes(DeviceContext* ctx, unsigned from, unsigned to, unsigned count)
{
    for (unsigned i = 0; i < count; ++i) {
        std::uint8_t b = 0;
        PIM_TRY(ChromaReadEEPROMByte_M(ctx, std::uint8_t(from + i), &b));
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, std::uint8_t(to + i), b));
    }
    return 0;
}

// The matrix as the EEPROM keeps it; a value a float cannot hold is refused.
PimResult CheckedFloats(const CalibrationRecord* record, float out[9])
{
    // It stops at the first bad value and may leave out partly filled. Callers write nothing to
    // the EEPROM when it fails.
    if (!record)
        return kPimErrBadArgument;
    for (int i = 0; i < 9; ++i) {
        const double v = record->matrix[i];
        const float f = float(v);
        if (!std::isfinite(v) || !std::isfinite(f))
            return kPimErrMatrix;
        out[i] = f;
    }
    return 0;
}

// Writes the matrix and time of set 0 or 1 (no tag), then reloads the context copy from the EEPROM
// so that it holds what the device returns.
PimResult StoreSet(DeviceContext* ctx, int index, const CalibrationRecord* record)
{
    if (!ctx || !record)
        return kPimErrBadArgument;
    if (InSet(kCompactTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    float m[9];
    PIM_TRY(CheckedFloats(record, m));
    for (int i = 0; i < 9; ++i)
        PIM_TRY(Write32(ctx, kSlots[index].matrix + 4u * unsigned(i), BitsFromFloat(m[i])));
    PIM_TRY(Write32(ctx, kSlots[index].time, std::uint32_t(record->time)));
    return LoadCopy(ctx, index);
}

// The factory copy counts as missing for versions below 7, for an erased version, or when the
// stored 32-bit time of index 0 is all ones.
bool NoFactoryCopy(const DeviceContext* ctx)
{
    const std::uint16_t v = ctx->eeprom.calDataVersion;
    return v < 7 || v == 0xFFFF || std::uint32_t(ctx->eeprom.timeM2) == 0xFFFFFFFFu;
}

// Old data versions are reported before a missing factory copy.
PimResult CheckFactoryCopy(const DeviceContext* ctx)
{
    const std::uint16_t v = ctx->eeprom.calDataVersion;
    if (v == 3 || v == 6)
        return kPimErrOldCalData;
    return NoFactoryCopy(ctx) ? PimResult(kPimErrNoFactoryData) : PimResult(0);
}

} // namespace

// Copies set 1 into the factory slot when no copy exists. Compact types cannot hold one, and the
// copy's own result is not checked.
PimResult FactoryCopyIfNeeded(DeviceContext* ctx)
{
    if (!NoFactoryCopy(ctx))
        return 0;
    if (InSet(kCompactTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    (void)ChromaCopyCalData_1_To_2_M(ctx);
    // The version only ever goes up: newer data keeps its number.
    const std::uint16_t v = ctx->eeprom.calDataVersion;
    if (v < 7 || v == 0xFFFF) {
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, 126, 0));
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, 127, 7));
    }
    // The version is read back rather than set to 7, so the context matches the EEPROM. For
    // example, stored 5 becomes 7, while 20 with an erased factory time stays 20.
    std::uint8_t hi = 0, lo = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 126, &hi));
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 127, &lo));
    ctx->eeprom.calDataVersion = std::uint16_t((hi << 8) | lo);
    return 0;
}

// The active matrix comes from the context copy, not the EEPROM, and the index is not
// range-checked.
void ActivateCalibration(DeviceContext* ctx, int index)
{
    const float* m = CopyMatrix(ctx, index);
    for (int i = 0; i < 9; ++i)
        ctx->activeMatrix[i] = double(m[i]);
    ctx->activeCalibration = std::uint32_t(index);
}

} // namespace pim

using namespace pim;

extern "C" {

// Set 1's matrix and time overwrite the factory slot, then copy 0 is reloaded; tags are not
// copied.
PimResult ChromaCopyCalData_1_To_2_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (InSet(kCompactTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    PIM_TRY(CopyBytes(ctx, 4, 54, 36));
    PIM_TRY(CopyBytes(ctx, 50, 90, 4));
    return LoadCopy(ctx, 0);
}

// The reverse of the copy above: the factory slot goes back over set 1, and copy 1 is reloaded.
PimResult ChromaRestoreCalData_2_To_1_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (InSet(kCompactTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    PIM_TRY(CopyBytes(ctx, 54, 4, 36));
    PIM_TRY(CopyBytes(ctx, 90, 50, 4));
    return LoadCopy(ctx, 1);
}

// In these names, set "1" is slot index 1 and set "2" is slot index 0.
PimResult ChromaStoreCalData_1_ToEEPROM_M(DeviceContext* ctx, const CalibrationRecord* record)
{
    return StoreSet(ctx, 1, record);
}

PimResult ChromaStoreCalData_2_ToEEPROM_M(DeviceContext* ctx, const CalibrationRecord* record)
{
    return StoreSet(ctx, 0, record);
}

// The copy is loaded even when the erased time makes this report kPimErrNoFactoryData.
PimResult ChromaInitCalData_2_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    PIM_TRY(LoadCopy(ctx, 0));
    return std::uint32_t(ctx->eeprom.timeM2) == 0xFFFFFFFFu ? PimResult(kPimErrNoFactoryData) : PimResult(0);
}

PimResult ChromaResetCalData_2_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (InSet(kCompactTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    // Bytes 54..93 hold the factory matrix and time; the result of the reload is ignored because
    // it reports no factory data after the erase.
    for (unsigned a = 54; a < 94; ++a)
        PIM_TRY(ChromaWriteEEPROMByte_M(ctx, std::uint8_t(a), 0xFF));
    (void)ChromaInitCalData_2_M(ctx);
    return 0;
}

PimResult ChromaGetPodID_M(DeviceContext* ctx, uint8_t* id)
{
    // The pod ID is the single EEPROM byte at address 121.
    return ChromaReadEEPROMByte_M(ctx, 121, id);
}

PimResult ChromaSetPodID_M(DeviceContext* ctx, uint8_t id)
{
    return ChromaWriteEEPROMByte_M(ctx, 121, id);
}

PimResult ChromaStoreCalDataToEEPROM_M(DeviceContext* ctx, const CalibrationRecord* record, int32_t index)
{
    if (!ctx || !record)
        return kPimErrBadArgument;
    const bool slots = pimSupportsFunction_M(ctx, 8) != 0;
    // Slots 2 and 3 without slot support give kPimErrNotAvailable before the range check can give
    // kPimErrBadArgument.
    if ((index == 2 || index == 3) && !slots)
        return kPimErrNotAvailable;
    if (index < 0 || index > 3)
        return kPimErrBadArgument;
    if (InSet(kCompactTypes, ctx->calibratorType))
        return kPimErrNotAvailable;
    float m[9];
    PIM_TRY(CheckedFloats(record, m));
    const Slot& slot = kSlots[index];
    for (int i = 0; i < 9; ++i)
        PIM_TRY(Write32(ctx, slot.matrix + 4u * unsigned(i), BitsFromFloat(m[i])));
    PIM_TRY(Write32(ctx, slot.time, std::uint32_t(record->time)));
    // Tags are written and copied only on devices that support function 8.
    if (slots)
        for (unsigned i = 0; i < 4; ++i)
            PIM_TRY(ChromaWriteEEPROMByte_M(ctx, std::uint8_t(slot.tag + i), std::uint8_t(record->tag[i])));
    // Unlike StoreSet, this updates the context from the record instead of reading the EEPROM
    // back.
    std::memcpy(CopyMatrix(ctx, index), m, sizeof m);
    *CopyTime(ctx, index) = std::uint64_t(record->time);
    if (slots)
        std::memcpy(CopyTag(ctx, index), record->tag, 4);
    return 0;
}

// Index 100 selects the ambient matrix on devices that support function 4. Every selection, 100
// included, first requires a valid factory copy.
PimResult pimSelectCalibration_M(DeviceContext* ctx, int32_t index)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, kSelectTypes));
    if ((index == 2 || index == 3) && !pimSupportsFunction_M(ctx, 8))
        return kPimErrNotAvailable;
    if (index == 100 && !pimSupportsFunction_M(ctx, 4))
        return kPimErrNotAvailable;
    PIM_TRY(CheckFactoryCopy(ctx));
    if (index == 100) {
        std::memcpy(ctx->activeMatrix, ctx->ambientMatrix, sizeof ctx->activeMatrix);
        ctx->activeCalibration = 100;
        return 0;
    }
    if (index < 0 || index > 3)
        return kPimErrBadArgument;
    if (index >= 2) {
        // Not every model's open loads the numbered slots: read it now, so that
        // the matrix selected is the one the EEPROM holds.
        PIM_TRY(LoadCopy(ctx, index));
        // A first value of NaN counts as an empty slot.
        if (std::isnan(CopyMatrix(ctx, index)[0]))
            return kPimErrNotAvailable;
    }
    ActivateCalibration(ctx, index);
    return 0;
}

PimResult pimReturnActiveCalibration_M(DeviceContext* ctx, int32_t* index)
{
    if (!ctx || !index)
        return kPimErrBadArgument;
    *index = int32_t(ctx->activeCalibration);
    return 0;
}

PimResult pimRestoreFactoryCalibration_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, kRestoreTypes));
    PIM_TRY(CheckFactoryCopy(ctx));
    (void)ChromaRestoreCalData_2_To_1_M(ctx);
    ActivateCalibration(ctx, 0);
    return 0;
}

PimResult pimStoreUserCalibrationDataToPodEx_M(DeviceContext* ctx, const CalibrationRecord* record)
{
    if (!ctx || !record)
        return kPimErrBadArgument;
    float m[9];
    // Checked before the factory copy, so a bad record changes nothing in the EEPROM.
    PIM_TRY(CheckedFloats(record, m));
    PIM_TRY(FactoryCopyIfNeeded(ctx));
    PIM_TRY(ChromaStoreCalData_1_ToEEPROM_M(ctx, record));
    ActivateCalibration(ctx, 1);
    return 0;
}

PimResult pimStoreUserCalibrationDataToPod_M(DeviceContext* ctx, CalibrationRecord record)
{
    return pimStoreUserCalibrationDataToPodEx_M(ctx, &record);
}

// Unlike the call above, no factory copy is made before set 1 is overwritten.
PimResult pimStoreLCDCalibrationDataToPod_M(DeviceContext* ctx, CalibrationRecord record)
{
    PIM_TRY(ChromaStoreCalData_1_ToEEPROM_M(ctx, &record));
    ActivateCalibration(ctx, 1);
    return 0;
}

// Writes slot 0, where the factory copy is kept, and reloads its context copy.
PimResult pimStoreCRTCalibrationDataToPod_M(DeviceContext* ctx, CalibrationRecord record)
{
    // The active matrix and its index stay: storing the factory set does not select it.
    return ChromaStoreCalData_2_ToEEPROM_M(ctx, &record);
}

// Reloads copy 1 from the EEPROM first; the record's status and tag are left as they were.
PimResult pimRetrieveUserCalibrationDataFromPod_M(DeviceContext* ctx, CalibrationRecord* record)
{
    if (!ctx || !record)
        return kPimErrBadArgument;
    PIM_TRY(LoadCopy(ctx, 1));
    for (int i = 0; i < 9; ++i)
        record->matrix[i] = double(ctx->eeprom.M1[i]);
    record->time = int64_t(ctx->eeprom.timeM1);
    return 0;
}

PimResult pimRetrieveLCDCalibrationDataFromPod_M(DeviceContext* ctx, CalibrationRecord* record)
{
    return pimRetrieveUserCalibrationDataFromPod_M(ctx, record);
}

PimResult pimRetrieveCRTCalibrationDataFromPod_M(DeviceContext* ctx, CalibrationRecord* record)
{
    if (!ctx || !record)
        return kPimErrBadArgument;
    PIM_TRY(LoadCopy(ctx, 0));
    for (int i = 0; i < 9; ++i)
        record->matrix[i] = double(ctx->eeprom.M2[i]);
    record->time = int64_t(ctx->eeprom.timeM2);
    return 0;
}

PimResult pimRetrieveCalibrationDataFromPod_M(DeviceContext* ctx, int32_t index, CalibrationRecord* record)
{
    PIM_TRY(NeedOpen(ctx));
    if (!record)
        return kPimErrBadArgument;
    if (!InSet(kNumberedTypes, ctx->calibratorType) || ctx->eeprom.calDataVersion < 32 ||
        ctx->eeprom.calDataVersion == 0xFFFF)
        return kPimErrNotAvailable;
    if (index < 0 || index > 3)
        return kPimErrBadArgument;
    // It stays 255 if a read fails or the slot is empty, and becomes 0 only when the first matrix
    // value is not NaN.
    record->status = 255;
    const Slot& slot = kSlots[index];
    float m[9];
    // Read straight from the EEPROM; the context copies are not touched, and the tag is read even
    // without slot support.
    PIM_TRY(ReadMatrix(ctx, slot.matrix, m));
    for (int i = 0; i < 9; ++i)
        record->matrix[i] = double(m[i]);
    std::uint32_t time = 0;
    PIM_TRY(Read32(ctx, slot.time, &time));
    record->time = int64_t(time);
    for (unsigned i = 0; i < 4; ++i) {
        std::uint8_t b = 0;
        PIM_TRY(ChromaReadEEPROMByte_M(ctx, std::uint8_t(slot.tag + i), &b));
        record->tag[i] = char(b);
    }
    // record->tag must have at least five chars, because the fifth is set to NUL.
    record->tag[4] = '\0';
    if (!std::isnan(record->matrix[0]))
        record->status = 0;
    return 0;
}

PimResult pimStoreCalibrationDataToPod_M(DeviceContext* ctx, const CalibrationRecord* record, int32_t index)
{
    PIM_TRY(NeedOpen(ctx));
    if (!InSet(kNumberedTypes, ctx->calibratorType) || ctx->eeprom.calDataVersion < 32 ||
        ctx->eeprom.calDataVersion == 0xFFFF)
        return kPimErrNotAvailable;
    return ChromaStoreCalDataToEEPROM_M(ctx, record, index);
}

PimResult pimGetAvailableCalibrations_M(DeviceContext* ctx, CalibrationRecord records[4])
{
    PIM_TRY(NeedOpen(ctx));
    if (!records)
        return kPimErrBadArgument;
    // records[0] is the user set and records[1] the factory copy. A failure stops the loop,
    // leaving the earlier entries filled.
    static const int kOrder[4] = {1, 0, 2, 3};
    for (int i = 0; i < 4; ++i)
        PIM_TRY(pimRetrieveCalibrationDataFromPod_M(ctx, kOrder[i], &records[i]));
    return 0;
}

} // extern "C"
