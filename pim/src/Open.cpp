// Device open and calibrator type: open the transport, read the version, size
// the EEPROM and decide the model from the version number and EEPROM byte 121.

#include "Internal.h"

#include <cctype>
#include <cstring>

namespace pim {
namespace {

// Opening a device initialises the transport, reads the firmware version and, on the typed paths,
// works out the calibrator model. ChromaDetermineCalibratorType_M first sizes the EEPROM, then
// reads the byte at kLetterAddress and picks a type from the three-digit version number, with that
// byte choosing among variants. The matching EEPROM parsers then fill the context.
// GammaDetermineCalibratorType_M accepts versions up to 141 only. Sizing and WriteTest probe by
// writing EEPROM bytes and put back what they overwrite, and the open wrappers only set
// connectionKind and the index before OpenSequence runs.
constexpr std::uint8_t kTestValue = 0xA5;
constexpr std::uint8_t kWrapValue = 0x5A;
// The model byte chooses among types within one version range; 'M' there also forces the EEPROM
// size to 300.
constexpr std::uint8_t kLetterAddress = 121;

// The three-digit number of a version text such as "4.10": characters 0, 2
// and 3. Anything else matches no model.
bool VersionNumber(const char* v, std::uint16_t* number)
{
    // Only characters 0, 2 and 3 are checked, so shorter texts fail at once. For example "4.10"
    // gives 4*100 + 1*10 + 0 = 410.
    if (std::strlen(v) < 4)
        return false;
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (!digit(v[0]) || !digit(v[2]) || !digit(v[3]))
        return false;
    *number = std::uint16_t((v[0] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0'));
    return true;
}

// Whether EEPROM byte 0 takes a test value. The byte is put back on every
// path, failures included: it is the top byte of the serial number.
PimResult WriteTest(DeviceContext* ctx, bool* passed, std::uint8_t* letter)
{
    *passed = false;
    std::uint8_t kept = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 0, &kept));
    PimResult r = ChromaWriteEEPROMByte_M(ctx, 0, kTestValue);
    std::uint8_t readBack = 0;
    if (r == 0)
        r = ChromaReadEEPROMByte_M(ctx, 0, &readBack);
    if (r != 0) {
        RestoreEEPROMByte(ctx, 0, kept);
        return r;
    }
    // The byte did not keep the test value, so the part counts as not writable and the call still
    // returns 0 with passed false; the byte is rewritten only if the attempt changed it.
    if (readBack != kTestValue) {
        if (readBack != kept)
            RestoreEEPROMByte(ctx, 0, kept);
        return 0;
    }
    r = ChromaWriteEEPROMByte_M(ctx, 0, kept);
    if (r != 0) {
        RestoreEEPROMByte(ctx, 0, kept);
        return r;
    }
    // The model byte is read only after a passed test, so on failure the caller's letter keeps its
    // value.
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, kLetterAddress, letter));
    *passed = true;
    return 0;
}

// Used for versions 400 to 520, where 501 to 509 have their own table and any byte missing from a
// table gives type 4. For example 'W' gives 7 outside 501 to 509 but 4 inside it.
std::uint32_t ThreeChannelType(std::uint16_t n, std::uint8_t letter)
{
    if (n >= 501 && n <= 509) {
        switch (letter) {
        case '5':
            return 24;
        case 'A':
            return 23;
        case 'B':
            return 26;
        case 'L':
            return 9;
        case 'M':
            return 27;
        default:
            return 4;
        }
    }
    switch (letter) {
    case 'L':
        return 9;
    case 'l':
        return 8;
    case 'W':
        return 7;
    case 'M':
        return 27;
    default:
        return 4;
    }
}

std::uint32_t EdgeFamilyType(std::uint8_t letter)
{
    switch (letter) {
    case 'E':
        return 25;
    case 'L':
        return 20;
    case 'T':
        return 22;
    case 'U':
        return 21;
    case 'M':
        return 27;
    default:
        return 19;
    }
}

enum class OpenKind
{
    Typed,         // version read again when empty, then the calibrator type
    Untyped,       // version always read twice on USB, no type
    SingleChannel, // one version read, single-channel type determination
};

// isOpen is set right after the transport initialises, so it stays 1 when a later version read or
// typing step fails.
PimResult OpenSequence(DeviceContext* ctx, std::uint16_t index, char* version, OpenKind kind)
{
    if (!ctx || !version)
        return kPimErrBadArgument;
    PIM_TRY(IOInit_M(ctx, index));
    ctx->isOpen = 1;
    ctx->timeoutWarningsEnabled = 0;
    CurrentClock().sleepMilliseconds(10);
    PIM_TRY(ChromaGetVersionString_M(ctx, version));
    switch (kind) {
    case OpenKind::Typed:
        // Only on USB is an empty first answer retried, and only once; if it is still empty,
        // typing returns kPimErrEmptyVersion.
        if (ctx->connectionKind == 1 && version[0] == '\0')
            PIM_TRY(ChromaGetVersionString_M(ctx, version));
        return ChromaDetermineCalibratorType_M(ctx, version);
    case OpenKind::Untyped:
        if (ctx->connectionKind == 1)
            PIM_TRY(ChromaGetVersionString_M(ctx, version));
        return 0;
    case OpenKind::SingleChannel:
        return GammaDetermineCalibratorType_M(ctx, version);
    }
    return 0;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

// Different values at bytes 0 and 128 prove two cells, so the size is 256 with no write. Equal
// values need a probe: kTestValue goes to byte 0, then kWrapValue to byte 128. A wrapping 128-byte
// part then reads kWrapValue at both addresses and gives 128; a 256-byte part reads two different
// values and stays 256.
PimResult ChromaDetermineEEPROMSize_M(DeviceContext* ctx, uint16_t* size)
{
    if (!ctx)
        return kPimErrBadArgument;
    uint8_t a = 0;
    uint8_t b = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 0, &a));
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 128, &b));
    uint16_t found = 256;
    if (a == b) {
        // Bytes 0 and 128 may be one byte (a 128-byte part wraps its address).
        // Both are put back on every path.
        const auto fail = [&](PimResult r) {
            RestoreEEPROMByte(ctx, 0, a);
            RestoreEEPROMByte(ctx, 128, b);
            return r;
        };
        PimResult r = ChromaWriteEEPROMByte_M(ctx, 0, kTestValue);
        uint8_t c0 = 0;
        if (r == 0)
            r = ChromaReadEEPROMByte_M(ctx, 0, &c0);
        if (r != 0)
            return fail(r);
        // Byte 128 has not been written yet, so only byte 0 may need restoring, and the recorded
        // size becomes 0.
        if (c0 != kTestValue) {
            if (c0 != a)
                RestoreEEPROMByte(ctx, 0, a);
            ctx->eeprom.eepromSize = 0;
            if (size)
                *size = 0;
            return kPimErrEEPROMNotWritable;
        }
        uint8_t c128 = 0;
        r = ChromaWriteEEPROMByte_M(ctx, 128, kWrapValue);
        if (r == 0)
            r = ChromaReadEEPROMByte_M(ctx, 0, &c0);
        if (r == 0)
            r = ChromaReadEEPROMByte_M(ctx, 128, &c128);
        if (r != 0)
            return fail(r);
        found = c0 == c128 ? 128 : 256;
        // Writing a to both addresses is correct because a equals b here; on a wrapping part both
        // writes land in one cell.
        r = ChromaWriteEEPROMByte_M(ctx, 0, a);
        if (r == 0)
            r = ChromaWriteEEPROMByte_M(ctx, 128, a);
        if (r != 0)
            return fail(r);
    }
    uint8_t letter = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, kLetterAddress, &letter));
    // This overrides either probed size, and 300 also passes the >= 256 tests that gate page-2
    // parsing.
    if (letter == 'M')
        found = 300;
    ctx->eeprom.eepromSize = found;
    if (size)
        *size = found;
    return 0;
}

// Sizing runs first so that eeprom.eepromSize is set before any parser or page-2 check reads it; a
// not-writable part continues with size 0. Versions of seven or more characters starting with '1'
// skip the number ranges and become type 2 with firmwareNumber 199.
PimResult ChromaDetermineCalibratorType_M(DeviceContext* ctx, const char* version)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (!version || version[0] == '\0')
        return kPimErrEmptyVersion;
    uint16_t size = 0;
    const PimResult sized = ChromaDetermineEEPROMSize_M(ctx, &size);
    // A read-only part cannot be sized; it is still typed (type 5 is such a part).
    if (sized != 0 && sized != kPimErrEEPROMNotWritable)
        return sized;
    uint8_t letter = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, kLetterAddress, &letter));

    if (std::strlen(version) >= 7 && version[0] == '1') {
        ctx->calibratorType = 2;
        ctx->firmwareNumber = 199;
    } else {
        uint16_t n = 0;
        if (!VersionNumber(version, &n)) {
            // Never drive an unknown device as the model a previous open found.
            ctx->calibratorType = 0;
            return kPimErrNotAvailable;
        }
        ctx->firmwareNumber = n;
        // The ranges do not overlap. Numbers below 100, from 160 to 299, 330 to 349, 370 to 399 or
        // 521 to 599, and above 629 fall through to type 0.
        if ((n >= 400 && n <= 520))
            ctx->calibratorType = ThreeChannelType(n, letter);
        else if (n >= 142 && n <= 159) {
            // 'D' returns after the PS2 parser alone and skips the common parse at the end.
            if (letter == 'D') {
                ctx->calibratorType = 16;
                return GammaParsePS2EEPROM_M(ctx);
            }
            ctx->calibratorType = 4;
        } else if (n >= 100 && n <= 141) {
            // The write test reads the model byte again into letter, from the same address.
            bool writable = false;
            PIM_TRY(WriteTest(ctx, &writable, &letter));
            if (!writable) {
                // No writable EEPROM: nothing of the main layout to parse.
                ctx->calibratorType = 5;
                return 0;
            }
            if (letter == 'D') {
                ctx->calibratorType = 14;
                return GammaParsePS2EEPROM_M(ctx);
            }
            ctx->calibratorType = letter == 'F' ? 13 : 6;
        } else if (n >= 300 && n <= 303)
            ctx->calibratorType = 10;
        else if (n >= 304 && n <= 329) {
            ctx->calibratorType = 11;
            // Type 11 parses the main and extended layouts and returns, so the common page-2 step
            // is skipped.
            PIM_TRY(PIParseChromaEEPROM_M(ctx));
            return PIParseExtendedEEPROM_M(ctx);
        } else if (n >= 350 && n <= 369)
            ctx->calibratorType = 2;
        else if (n >= 600 && n <= 629) {
            // A 128-byte part would alias page 2 onto page 1.
            if (ctx->eeprom.eepromSize >= 256)
                (void)PIParseEEPROMpage2_M(ctx);
            // The page-2 parse above runs before the type is known and its status is not checked;
            // the common tail parses page 2 again when the size allows.
            ctx->calibratorType = EdgeFamilyType(letter);
        } else {
            ctx->calibratorType = 0;
            return kPimErrNotAvailable;
        }
    }
    // Page 2 is parsed only for parts of at least 256 bytes, a range that includes 300.
    PIM_TRY(PIParseChromaEEPROM_M(ctx));
    if (ctx->eeprom.eepromSize >= 256)
        return PIParseEEPROMpage2_M(ctx);
    return 0;
}

// gammaFirmwareNumber is stored before the 141 limit is checked, so a refused version still leaves
// its number behind. No EEPROM sizing runs, and the write test and model byte give types 5, 14, 13
// or 6 as for versions 100 to 141 on the Chroma path.
PimResult GammaDetermineCalibratorType_M(DeviceContext* ctx, const char* version)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (!version || version[0] == '\0')
        return kPimErrEmptyVersion;
    uint16_t n = 0;
    if (!VersionNumber(version, &n))
        return kPimErrTypeNotAllowed;
    ctx->gammaFirmwareNumber = n;
    if (int16_t(n) > 141)
        return kPimErrTypeNotAllowed;
    bool writable = false;
    uint8_t letter = 0;
    PIM_TRY(WriteTest(ctx, &writable, &letter));
    if (!writable) {
        ctx->calibratorType = 5;
        return 0;
    }
    if (letter == 'D') {
        ctx->calibratorType = 14;
        return GammaParsePS2EEPROM_M(ctx);
    }
    ctx->calibratorType = letter == 'F' ? 13 : 6;
    return PIParseChromaEEPROM_M(ctx);
}

PimResult ChromaOpenDevice_M(DeviceContext* ctx, uint16_t index, char* version)
{
    return OpenSequence(ctx, index, version, OpenKind::Typed);
}

// Port 0 means USB and any other value means serial; the port number itself becomes the transport
// index.
PimResult ChromaOpen_M(DeviceContext* ctx, uint16_t port, char* version)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->connectionKind = port == 0 ? 1 : 0;
    return ChromaOpenDevice_M(ctx, port, version);
}

PimResult ChromaOpenUSBAdapter_M(DeviceContext* ctx, char* version)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->connectionKind = 1;
    return ChromaOpenDevice_M(ctx, 0, version);
}

// With firstDevice 0 the index stored in usbIndex, for example by ChromaOpenUSBCalibratorEx_M, is
// opened again.
PimResult ChromaOpenUSBCalibrator_M(DeviceContext* ctx, char* version, uint8_t firstDevice)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->connectionKind = 1;
    return ChromaOpenDevice_M(ctx, firstDevice ? 0 : ctx->usbIndex, version);
}

PimResult ChromaOpenUSBCalibratorEx_M(DeviceContext* ctx, uint16_t index, char* version)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->connectionKind = 1;
    ctx->usbIndex = index;
    return ChromaOpenDevice_M(ctx, index, version);
}

PimResult ChromaOpenDeviceEx_M(DeviceContext* ctx, uint16_t index, char* version)
{
    return OpenSequence(ctx, index, version, OpenKind::Untyped);
}

PimResult GammaOpenDevice_M(DeviceContext* ctx, uint16_t index, char* version)
{
    return OpenSequence(ctx, index, version, OpenKind::SingleChannel);
}

PimResult GammaOpenSerial_M(DeviceContext* ctx, uint16_t port, char* version)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->connectionKind = 0;
    return GammaOpenDevice_M(ctx, port, version);
}

PimResult GammaOpenUSB_M(DeviceContext* ctx, char* version)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->connectionKind = 1;
    return GammaOpenDevice_M(ctx, 0, version);
}

// Only the transport is initialised: no version read and no typing. A kind above 1 returns -1
// before connectionKind or usbIndex change.
PimResult ChromaOpenComm_M(DeviceContext* ctx, uint32_t kind, uint16_t index)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (ctx->isOpen)
        return kPimErrAlreadyOpen;
    if (kind > 1)
        return -1;
    ctx->connectionKind = kind;
    ctx->usbIndex = index;
    PIM_TRY(IOInit_M(ctx, index));
    ctx->isOpen = 1;
    ctx->timeoutWarningsEnabled = 0;
    return 0;
}

PimResult ChromaOpenExistingDevice_M(DeviceContext* ctx, int64_t handle, char* version)
{
    (void)handle;
    (void)version;
    if (ctx)
        ctx->connectionKind = 0;
    return -1;
}

// isOpen is cleared first, so the context reads as closed even when IOClose_M fails.
PimResult ChromaClose_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->isOpen = 0;
    return IOClose_M(ctx);
}

PimResult GammaClose_M(DeviceContext* ctx)
{
    return ChromaClose_M(ctx);
}

PimResult ChromaExistingClose_M(DeviceContext*)
{
    return -1;
}

PimResult ChromaGetPortHandle_M(DeviceContext*, int64_t* handle)
{
    if (handle)
        *handle = 0;
    return 0;
}

PimResult ChromaGetTimeOut_M(DeviceContext* ctx, uint8_t* flag, uint64_t* value)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (flag)
        *flag = ctx->timeOutFlag;
    if (value)
        *value = ctx->timeOutValue;
    return 0;
}

PimResult ChromaSetTimeOut_M(DeviceContext*, uint8_t, uint64_t)
{
    return 0;
}

PimResult ChromaSetMeasurementTimeOut_M(DeviceContext*, uint64_t)
{
    return 0;
}

void ChromaSetCommDebugging_M(DeviceContext*, int32_t) {}
void ChromaSendSerialHeader_M(DeviceContext*) {}

// The header is the leading PIM_CAL_HEADER_SIZE bytes of the context object itself, so its content
// follows the memory layout of DeviceContext.
PimResult ChromaReturnCalHeader_M(DeviceContext* ctx, void* header)
{
    if (!ctx || !header)
        return kPimErrBadArgument;
    std::memcpy(header, ctx, PIM_CAL_HEADER_SIZE);
    return 0;
}

PimResult ChromaReturnEEPROMStructure_M(DeviceContext* ctx, void* structure)
{
    if (!ctx || !structure)
        return kPimErrBadArgument;
    std::memcpy(structure, &ctx->eeprom, PIM_EEPROM_STRUCTURE_SIZE);
    return 0;
}

} // extern "C"
