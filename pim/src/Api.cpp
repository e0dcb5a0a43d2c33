// Open, close and the small queries and settings of an open context; the
// library configuration, the USB scan and the calibrator inventory.

#include "Internal.h"

#include <ctime>

namespace pim {
namespace {

// Calibrator types for which integration time can be read or set: 2..7, 9..14, 16 and 19..27.
// Types 8, 15, 17 and 18 are left out and fail NeedType.
constexpr TypeSet kIntegrationTypes = Range(2, 7) | Range(9, 14) | Types({16}) | Range(19, 27);
// Types that keep a period count: 4, 6, 9, 13, 14, 19, 20 and 22..27.
constexpr TypeSet kPeriodCountTypes = Types({4, 6, 9, 13, 14, 19, 20}) | Range(22, 27);
// Types accepted by pimOpenSerialChroma after initialisation. The existing-handle chroma open
// lists the same types except 27.
constexpr TypeSet kChromaTypes = Types({2, 3, 4, 9, 10, 11, 12, 26, 27});
// The serial chroma set plus 18, 19, 20 and 22..25; Range(22, 27) already covers 26 and 27.
constexpr TypeSet kUSBChromaTypes = Types({2, 3, 4, 9, 10, 11, 12, 18, 19, 20}) | Range(22, 27);
// Like kUSBChromaTypes but without 18. pimGetRGBvaluesFromYxyEx_M adds 18 back, so type 18 passes
// only when the Ex entry point is called directly.
constexpr TypeSet kRGBFromYxyTypes = Types({2, 3, 4, 9, 10, 11, 12, 19, 20}) | Range(22, 27);

// Where OpenWith places the type check relative to ChromaInitialize_M. With None the accepted set
// is never read, so those callers pass 0.
enum class Check
{
    None,
    Before, // type check, then initialise
    After,  // initialise, then type check
};

using OpenStep = PimResult (*)(DeviceContext*, std::uint16_t, char*);

// Takes the result of an open step that has already run, since the argument is evaluated before
// the call. Every failure path, whether the open, the type check or the initialisation, calls
// close before returning. A failed open therefore leaves the context closed, and the caller sees
// the first error code.
PimResult OpenWith(DeviceContext* ctx, PimResult opened, TypeSet accepted, Check check,
                   PimResult (*close)(DeviceContext*))
{
    // Close runs even when the open step itself failed, so whatever the open set up in part is
    // released.
    if (opened != 0) {
        close(ctx);
        return opened;
    }
    if (check == Check::Before && !InSet(accepted, ctx->calibratorType)) {
        close(ctx);
        return kPimErrTypeNotAllowed;
    }
    // Every open routed through OpenWith initialises with ChromaInitialize_M, including the Gamma
    // opens that close with GammaClose_M.
    const PimResult init = ChromaInitialize_M(ctx);
    if (init != 0) {
        close(ctx);
        return init;
    }
    if (check == Check::After && !InSet(accepted, ctx->calibratorType)) {
        close(ctx);
        return kPimErrTypeNotAllowed;
    }
    return 0;
}

// Null gives kPimErrBadArgument and isOpen == 1 gives kPimErrAlreadyOpen. Any other isOpen value
// passes. The open entry points return on this error before the open step runs, so a context that
// is already open is never closed by a second open.
PimResult NotOpenYet(const DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    return ctx->isOpen == 1 ? PimResult(kPimErrAlreadyOpen) : PimResult(0);
}

// The internal context of the inventory: never the default one.
DeviceContext gInventoryContext = {};

// Seconds per unit of the 16-bit measurement timeout kept in EEPROM. A raw 1000 is 1.024 s for
// most types, but about 21.85 s for types 23, 24 and 26.
double TimeoutUnit(std::uint32_t type)
{
    return InSet(Types({23, 24, 26}), type) ? 0.021845333333333335 : 0.001024;
}

// Reads count consecutive bytes with the 16-bit-address byte read, because addresses from 260 up
// do not fit the 8-bit read. It stops at the first failed byte: earlier bytes are already in out
// and later ones are untouched. Nothing is terminated; the callers do that.
PimResult ReadBytes(DeviceContext* ctx, std::uint16_t first, unsigned count, char* out)
{
    for (unsigned i = 0; i < count; ++i) {
        std::uint8_t b = 0;
        PIM_TRY(ChromaReadEEPROMByteX_M(ctx, std::uint16_t(first + i), &b));
        out[i] = char(b);
    }
    return 0;
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

// ---- opens ---------------------------------------------------------------------

#define PIM_OPEN_PORT(name, open, accepted, check)                                                           \
    PimResult name##_M(DeviceContext* ctx, uint16_t port, char* version)                                     \
    {                                                                                                        \
        PIM_TRY(NotOpenYet(ctx));                                                                            \
        return OpenWith(ctx, open(ctx, port, version), accepted, check, ChromaClose_M);                      \
    }

// Each expansion defines NAME_M as NotOpenYet, then OpenWith over the port open. The two LCD
// types, 8 and 9, are checked before initialisation. pimOpenCalibrator accepts any type.
PIM_OPEN_PORT(pimOpenSerialLCDChromaLum, ChromaOpen_M, Types({8}), Check::Before)
PIM_OPEN_PORT(pimOpenSerialLCDChroma, ChromaOpen_M, Types({9}), Check::Before)
PIM_OPEN_PORT(pimOpenUSBLCDChromaLum, ChromaOpenUSBCalibratorEx_M, Types({8}), Check::Before)
PIM_OPEN_PORT(pimOpenUSBLCDChroma, ChromaOpenUSBCalibratorEx_M, Types({9}), Check::Before)
PIM_OPEN_PORT(pimOpenCalibrator, ChromaOpen_M, 0, Check::None)
PIM_OPEN_PORT(pimOpenSerialChroma, ChromaOpen_M, kChromaTypes, Check::After)
PIM_OPEN_PORT(pimOpenUSBChromaEx, ChromaOpenUSBCalibratorEx_M, kUSBChromaTypes, Check::After)
#undef PIM_OPEN_PORT

PimResult pimOpenSerialGamma_M(DeviceContext* ctx, uint16_t port, char* version)
{
    // Same shape as the macro opens, but failures are undone with GammaClose_M.
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, GammaOpenSerial_M(ctx, port, version), 0, Check::None, GammaClose_M);
}

PimResult pimOpenUSBGamma_M(DeviceContext* ctx, char* version)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, GammaOpenUSB_M(ctx, version), 0, Check::None, GammaClose_M);
}

// No type filter: any calibrator found by the adapter open stays open once it has initialised.
PimResult pimOpenUSBAdapter_M(DeviceContext* ctx, char* version)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, ChromaOpenUSBAdapter_M(ctx, version), 0, Check::None, ChromaClose_M);
}

// Not in the twin list because of the extra firstDevice argument; the plain forwarder below
// supplies it.
PimResult pimOpenUSBCalibrator_M(DeviceContext* ctx, char* version, uint8_t firstDevice)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, ChromaOpenUSBCalibrator_M(ctx, version, firstDevice), 0, Check::None, ChromaClose_M);
}

// Default context with firstDevice fixed at 1.
PimResult pimOpenUSBCalibrator(char* version)
{
    return pimOpenUSBCalibrator_M(&allocatedBlock, version, 1);
}

// Same open as pimOpenUSBCalibrator_M, but the type must be in kUSBChromaTypes after
// initialisation, or the context is closed again.
PimResult pimOpenUSBChroma_M(DeviceContext* ctx, char* version, uint8_t firstDevice)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, ChromaOpenUSBCalibrator_M(ctx, version, firstDevice), kUSBChromaTypes, Check::After,
                    ChromaClose_M);
}

PimResult pimOpenUSBChroma(char* version)
{
    return pimOpenUSBChroma_M(&allocatedBlock, version, 1);
}

// Serial open that keeps only type 7. The USB counterpart below also accepts 16.
PimResult pimOpenSerialWRLum_M(DeviceContext* ctx, uint16_t port, char* version)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, ChromaOpen_M(ctx, port, version), Types({7}), Check::After, ChromaClose_M);
}

PimResult pimOpenUSBWRLum_M(DeviceContext* ctx, char* version)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, ChromaOpenUSBCalibrator_M(ctx, version, 1), Types({7, 16}), Check::After,
                    ChromaClose_M);
}

// Failures here are undone with ChromaExistingClose_M instead of ChromaClose_M.
PimResult pimOpenExistingSerialWRLum_M(DeviceContext* ctx, int64_t handle, char* version)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, ChromaOpenExistingDevice_M(ctx, handle, version), Types({7}), Check::After,
                    ChromaExistingClose_M);
}

PimResult pimOpenExistingSerialChroma_M(DeviceContext* ctx, int64_t handle, char* version)
{
    PIM_TRY(NotOpenYet(ctx));
    return OpenWith(ctx, ChromaOpenExistingDevice_M(ctx, handle, version),
                    Types({2, 3, 4, 9, 10, 11, 12, 26}), Check::After, ChromaExistingClose_M);
}

// Opens without OpenWith and without a type filter. After a successful open and initialisation it
// reports the calibrator type and sets status to 0. On any failure none of the three outputs is
// written.
PimResult pimOpenDevice_M(DeviceContext* ctx, uint32_t kind, uint16_t index, uint32_t* type, uint8_t* status,
                          char* version)
{
    PIM_TRY(NotOpenYet(ctx));
    // The outputs are validated before the context is touched.
    if (!type || !status || !version)
        return kPimErrBadArgument;
    // Stored before the open call and left in place even if the open fails.
    ctx->connectionKind = kind;
    PIM_TRY(ChromaOpenDevice_M(ctx, index, version));
    PIM_TRY(ChromaInitialize_M(ctx));
    *status = 0;
    *type = ctx->calibratorType;
    return 0;
}

// ---- closes ----------------------------------------------------------------------

PimResult pimCloseCalibrator_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    return ChromaClose_M(ctx);
}

// Does not test isOpen. Types outside 2..4 and 9..12 get kPimErrNotOpen and nothing is closed.
PimResult pimCloseSerialChroma_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (!InSet(Types({2, 3, 4, 9, 10, 11, 12}), ctx->calibratorType))
        return kPimErrNotOpen;
    return ChromaClose_M(ctx);
}

// Only types 5 and 6 are accepted.
PimResult pimCloseGamma_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    if (!InSet(Types({5, 6}), ctx->calibratorType))
        return kPimErrNotOpen;
    const PimResult r = GammaClose_M(ctx);
    // Cleared whatever GammaClose_M returned, so the context counts as closed even when that close
    // reports an error.
    ctx->isOpen = 0;
    return r;
}

PimResult pimCloseExistingCalibrator_M(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    return ChromaExistingClose_M(ctx);
}

// ---- queries and settings ------------------------------------------------------

PimResult pimGetDevicePath(char* buffer, uint32_t length)
{
    // Works only on the default context.
    PIM_TRY(NeedOpen(&allocatedBlock));
    if (!buffer || length == 0)
        return kPimErrBadArgument;
    // Always terminated: a caller that prints the buffer must not read past it.
    const std::size_t path = strnlen(allocatedBlock.devicePath, sizeof allocatedBlock.devicePath);
    // The length comes from strnlen bounded by the field size, so an unterminated devicePath is
    // not overrun. When the path does not fit, the truncated copy is still returned with an error.
    // For example, length 8 and a 12-character path give 7 characters plus a NUL, and
    // kPimErrBadArgument.
    if (path >= length) {
        std::memcpy(buffer, allocatedBlock.devicePath, length - 1);
        buffer[length - 1] = '\0';
        return kPimErrBadArgument;
    }
    // Here path < length, so zero-filling first guarantees the terminator.
    std::memset(buffer, 0, length);
    std::memcpy(buffer, allocatedBlock.devicePath, path);
    return 0;
}

// Seconds are the device's tick count times clockPeriod. With a clockPeriod of 0.000001, 1000
// ticks read back as 0.001 s.
PimResult pimGetIntegrationTime_M(DeviceContext* ctx, double* seconds)
{
    PIM_TRY(NeedOpen(ctx));
    if (!seconds)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kIntegrationTypes));
    uint64_t ticks = 0;
    PIM_TRY(ChromaGetIntegrationTime_M(ctx, &ticks));
    *seconds = double(ticks) * ctx->clockPeriod;
    return 0;
}

// Adding 0.5 before the conversion rounds to the nearest tick. With clockPeriod 0.001, 0.0015 s
// becomes 2 ticks. The negated comparisons also reject NaN, and anything under one tick or above
// 4294967295 ticks is refused.
PimResult pimSetIntegrationTime_M(DeviceContext* ctx, double seconds)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, kIntegrationTypes));
    // Clients reach this through the plug-ins: a time that the 32-bit register
    // cannot hold is refused rather than wrapped.
    if (!(ctx->clockPeriod > 0.0))
        return kPimErrNoIntegrationTime;
    const double ticks = seconds / ctx->clockPeriod + 0.5;
    if (!std::isfinite(seconds) || !(seconds > 0.0) || !(ticks >= 1.0) || ticks > 4294967295.0)
        return kPimErrBadArgument;
    PIM_TRY(ChromaSetIntegrationTime_M(ctx, uint64_t(ticks)));
    // Cleared only after the device has accepted the new time; a failed write leaves measureFlags
    // unchanged.
    ctx->measureFlags &= uint16_t(~kLockFlag);
    return 0;
}

PimResult pimSetNumPeriodsToMeasure_M(DeviceContext* ctx, uint16_t count)
{
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, kPeriodCountTypes));
    // Zero periods would give a zero integration time.
    if (count == 0)
        return kPimErrBadArgument;
    // The lock flag is cleared only when the count really changes, so setting the same count again
    // keeps it.
    if (count != ctx->numPeriodsToMeasure) {
        ctx->numPeriodsToMeasure = count;
        ctx->measureFlags &= uint16_t(~kLockFlag);
    }
    return 0;
}

PimResult pimGetNumPeriodsToMeasure_M(DeviceContext* ctx, uint16_t* count)
{
    PIM_TRY(NeedOpen(ctx));
    if (!count)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kPeriodCountTypes));
    *count = ctx->numPeriodsToMeasure;
    return 0;
}

PimResult pimGetToolkitRev(char* text)
{
    if (!text)
        return kPimErrBadArgument;
    // Copies the terminator too, so text must hold strlen(toolkit_rev) + 1 bytes. No context or
    // open device is needed.
    std::memcpy(text, toolkit_rev, std::strlen(toolkit_rev) + 1);
    return 0;
}

PimResult pimGetToolkitRev_M(char* text)
{
    return pimGetToolkitRev(text);
}

// Neither open nor type is checked. A null context returns 0, the same as a serial number of 0.
uint64_t pimGetCalibratorSerialNumber_M(DeviceContext* ctx)
{
    return ctx ? ctx->eeprom.serialNumber : 0;
}

// eeprom.timeM1 is read as a time_t and formatted as local time by POSIX ctime_r. ctime_r's text
// is 24 characters plus a newline, and longer results are refused, so text needs 26 bytes.
PimResult pimGetCalibrationDate_M(DeviceContext* ctx, char* text)
{
    PIM_TRY(NeedOpen(ctx));
    if (!text)
        return kPimErrBadArgument;
    const std::time_t t = std::time_t(ctx->eeprom.timeM1);
    char buffer[64] = {};
    if (!ctime_r(&t, buffer))
        return kPimErrGeneral;
    const std::size_t n = std::strlen(buffer);
    if (n > 25)
        return kPimErrGeneral;
    std::memcpy(text, buffer, n + 1);
    return 0;
}

// The type is cut to 16 bits and sign-extended: 0xFFFF comes back as -1 and 65536 as 0. A null
// context gives 0.
int32_t pimGetCalibratorType_M(DeviceContext* ctx)
{
    return ctx ? int32_t(int16_t(uint16_t(ctx->calibratorType))) : 0;
}

// Repacks the struct as {Y, x, y}. The narrower type check runs before the Ex call, which checks
// open and type again.
PimResult pimGetRGBvaluesFromYxy_M(DeviceContext* ctx, int32_t units, double rgb[3], dYxy value)
{
    const double Yxy[3] = {value.Y, value.x, value.y};
    PIM_TRY(NeedOpen(ctx));
    PIM_TRY(NeedType(ctx, kRGBFromYxyTypes));
    return pimGetRGBvaluesFromYxyEx_M(ctx, units, Yxy, rgb);
}

PimResult pimGetRGBvaluesFromYxyEx_M(DeviceContext* ctx, int32_t units, const double Yxy[3], double rgb[3])
{
    PIM_TRY(NeedOpen(ctx));
    if (!Yxy || !rgb)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kRGBFromYxyTypes | Types({18})));
    // y = 0 has no tristimulus values: an error, not infinite channel values.
    if (Yxy[2] == 0.0 || !AllFinite(Yxy, 3))
        return kPimErrBadArgument;
    // When WantsCandelas(units) holds, Y is divided by kUnitFactor. The standard xyY-to-XYZ step
    // follows: Y = 100, x = 0.3127, y = 0.3290 give X ≈ 95.05 and Z ≈ 108.91.
    const double Y = WantsCandelas(units) ? Yxy[0] / kUnitFactor : Yxy[0];
    const double X = (Yxy[1] * Y) / Yxy[2];
    const double Z = ((1.0 - Yxy[1] - Yxy[2]) * Y) / Yxy[2];
    return ChromaDetermineEquivalentRGBValues_M(ctx, rgb, X, Y, Z);
}

// ---- configuration ---------------------------------------------------------------

void pimSetVendorProduct(uint32_t vendor, uint32_t product)
{
    // No validation. The globals are shared by every context and apply to later opens.
    gVendorID = vendor;
    gProductID = product;
}

// Hands out the default context so callers can pass it to any _M function.
PimResult pimGetCaldataBlockAddress(DeviceContext** address)
{
    if (!address)
        return kPimErrBadArgument;
    *address = &allocatedBlock;
    return 0;
}

// Answers 0 or 1, never an error code; a null context, an out-of-range question or an unknown type
// all give 0. The character at row type, column question - 1 decides. For type 19 ("0110F000"),
// question 2 gives 1, and question 5 gives 1 only when firmwareNumber > 600.
PimResult pimSupportsFunction_M(DeviceContext* ctx, int32_t question)
{
    if (!ctx || question < 1 || question > 8)
        return 0;
    // Rows by type: questions 1..8, 'F' firmware above 600, 'V' data version above 31.
    static const char* const kTable[28] = {
        "00000000", "00000000", "00100000", "01100000", "01100000", "00100000", "00100000",
        "00000000", "11000100", "11000100", "11000000", "11000000", "11000100", "10100000",
        "10100000", "11100000", "11100000", "11100000", "10000000", "0110F000", "0111F100",
        "00101100", "00101100", "0110000V", "0110010V", "00111110", "0110010V", "1100F10V",
    };
    const std::uint32_t type = ctx->calibratorType;
    if (type > 27)
        return 0;
    switch (kTable[type][question - 1]) {
    case '1':
        return 1;
    case 'F':
        return ctx->firmwareNumber > 600 ? 1 : 0;
    case 'V':
        return ctx->eeprom.calDataVersion > 31 ? 1 : 0;
    default:
        return 0;
    }
}

// Probes a single USB index: extended open, type detection, then close. Indexes from 128 up return
// -1. On a failed open the type is 0. After a successful open the type is whatever calibratorType
// holds, even if detection failed, and the detection result is returned.
PimResult pimFindUSBDevice_M(DeviceContext* ctx, uint16_t index, uint32_t* type)
{
    PIM_TRY(NotOpenYet(ctx));
    if (!type)
        return kPimErrBadArgument;
    if (index >= 128)
        return -1;
    ctx->connectionKind = 1;
    char version[256] = {};
    const PimResult opened = ChromaOpenDeviceEx_M(ctx, index, version);
    if (opened != 0) {
        *type = 0;
        // A device left open by a failed probe would stay locked to this process.
        if (ctx->isOpen)
            ChromaClose_M(ctx);
        return opened;
    }
    const PimResult typed = ChromaDetermineCalibratorType_M(ctx, version);
    *type = ctx->calibratorType;
    if (ctx->isOpen)
        ChromaClose_M(ctx);
    return typed;
}

// Uses its own context, zeroed on every run, so the default context is never disturbed.
// kPimErrNotAvailable entries are recorded too, with whatever type the probe wrote. Any other
// error ends the scan, so entries 0..NumCalsFound-1 are always contiguous. The result is always 0.
PimResult pimInventoryCalibrators_M(void)
{
    NumCalsFound = 0;
    DeviceContext* ctx = &gInventoryContext;
    std::memset(ctx, 0, sizeof *ctx);
    ctx->connectionKind = 1;
    for (uint16_t index = 0; index < 128; ++index) {
        ctx->usbIndex = index;
        uint32_t type = 0;
        const PimResult r = pimFindUSBDevice_M(ctx, index, &type);
        if (r != 0 && r != kPimErrNotAvailable)
            break;
        CalsFound[index] = PimCalibratorEntry{1, type, index};
        ++NumCalsFound;
    }
    // A last close in case the final probe left the context open.
    if (ctx->isOpen)
        ChromaClose_M(ctx);
    return 0;
}

// The count from the most recent inventory; 0 if none has run.
PimResult pimGetCalibratorCount_M(uint32_t* count)
{
    if (!count)
        return kPimErrBadArgument;
    *count = NumCalsFound;
    return 0;
}

// -1 for a null entry or an index outside 0..NumCalsFound-1, so only entries filled by the last
// inventory are returned.
PimResult pimGetCalibratorPresence_M(int32_t index, PimCalibratorEntry* entry)
{
    if (!entry || index < 0 || uint32_t(index) >= NumCalsFound)
        return -1;
    *entry = CalsFound[index];
    return 0;
}

PimResult pimSendGetData_M(DeviceContext* ctx, uint32_t port, const uint8_t* frame, int32_t length,
                           uint8_t* reply, uint16_t* replyLength)
{
    return ChromaSendGetData_M(ctx, port, frame, length, reply, replyLength);
}

// Types 21, 22, 25 and 27 take any mode except 1. Types 19 and 20 take any mode only with firmware
// 601 or later, and every other type gets kPimErrNotAvailable. The mode is only stored here;
// nothing is sent to the device.
PimResult pimSetSyncMode_M(DeviceContext* ctx, int32_t mode)
{
    if (!ctx)
        return kPimErrBadArgument;
    const uint32_t type = ctx->calibratorType;
    if (InSet(Types({21, 22, 25, 27}), type)) {
        if (mode == 1)
            return kPimErrBadArgument;
    } else if (!(InSet(Types({19, 20}), type) && ctx->firmwareNumber >= 601)) {
        return kPimErrNotAvailable;
    }
    ctx->syncMode = uint32_t(mode);
    return 0;
}

// Same gate as the setter: type 20 with firmware 600 gets kPimErrNotAvailable.
PimResult pimGetSyncMode_M(DeviceContext* ctx, int32_t* mode)
{
    if (!ctx || !mode)
        return kPimErrBadArgument;
    const uint32_t type = ctx->calibratorType;
    if (!InSet(Types({21, 22, 25, 27}), type) &&
        !(InSet(Types({19, 20}), type) && ctx->firmwareNumber >= 601))
        return kPimErrNotAvailable;
    *mode = int32_t(ctx->syncMode);
    return 0;
}

// No type gate and no range check; 0 is stored as is.
PimResult pimSetSimModeNumEdges_M(DeviceContext* ctx, uint16_t edges)
{
    if (!ctx)
        return kPimErrBadArgument;
    ctx->simModeNumEdges = edges;
    return 0;
}

PimResult pimGetSimModeNumEdges_M(DeviceContext* ctx, uint16_t* edges)
{
    if (!ctx || !edges)
        return kPimErrBadArgument;
    *edges = ctx->simModeNumEdges;
    return 0;
}

PimResult pimGetLastTimeoutWarning_M(DeviceContext* ctx)
{
    if (!ctx)
        return kPimErrBadArgument;
    // The warning is reported as an error code and is not cleared by reading it.
    return ctx->timeoutWarning ? PimResult(kPimErrDeviceTimeout) : PimResult(0);
}

PimResult pimEnableTimeoutWarning_M(DeviceContext* ctx, int32_t flag)
{
    if (!ctx)
        return kPimErrBadArgument;
    // The flag is cut to 16 bits before the test, so 65536 disables warnings.
    ctx->timeoutWarningsEnabled = uint16_t(flag) != 0 ? 1 : 0;
    return 0;
}

// Stores the time and the matching tick count, for example 0.2 s at a tickLength of 0.000001 gives
// 200000. The getter rebuilds the time from the count, so it follows any later change of
// tickLength.
PimResult pimSetLCDTargetTime_M(DeviceContext* ctx, double seconds)
{
    if (!ctx)
        return kPimErrBadArgument;
    // The target sizes every period count: it must be a positive time.
    if (!std::isfinite(seconds) || !(seconds > 0.0) || !(ctx->tickLength > 0.0))
        return kPimErrBadArgument;
    ctx->lcdTargetTime = seconds;
    ctx->lcdTargetCount = seconds / ctx->tickLength;
    return 0;
}

PimResult pimGetLCDTargetTime_M(DeviceContext* ctx, double* seconds)
{
    if (!ctx || !seconds)
        return kPimErrBadArgument;
    *seconds = ctx->lcdTargetCount * ctx->tickLength;
    return 0;
}

// Cut to 16 bits before the zero test: 65536 is refused, 65537 stores 1 and -1 stores 65535. There
// is no open check, only the type gate.
PimResult pimSigmaSetNumDarkMeas_M(DeviceContext* ctx, int32_t count)
{
    if (!ctx)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kPllTypes));
    if (uint16_t(count) == 0)
        return kPimErrBadArgument;
    ctx->numDarkMeas = uint16_t(count);
    return 0;
}

// Same rules and type gate as the Sigma setter.
PimResult pimSetNumDarkMeas_M(DeviceContext* ctx, int32_t count)
{
    return pimSigmaSetNumDarkMeas_M(ctx, count);
}

PimResult pimGetNumDarkMeas_M(DeviceContext* ctx, uint16_t* count)
{
    if (!ctx || !count)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kPllTypes));
    *count = ctx->numDarkMeas;
    return 0;
}

// Only 1..32767 is accepted, and only for kPllTypes.
PimResult pimSetNumMeasToAvg_M(DeviceContext* ctx, uint16_t count)
{
    if (!ctx)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kPllTypes));
    // The average divides by it; 32767 keeps it a positive signed 16-bit count.
    if (count == 0 || count > 32767)
        return kPimErrBadArgument;
    ctx->numMeasToAvg = count;
    return 0;
}

PimResult pimGetNumMeasToAvg_M(DeviceContext* ctx, uint16_t* count)
{
    if (!ctx || !count)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, kPllTypes));
    *count = ctx->numMeasToAvg;
    return 0;
}

PimResult pimReturnWRLumCalFactors_M(DeviceContext* ctx, double factors[3])
{
    if (!ctx || !factors)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({7, 16})));
    // The first two stored factors are swapped on the way out; element 2 keeps its place.
    factors[0] = ctx->wrLuminanceFactors[1];
    factors[1] = ctx->wrLuminanceFactors[0];
    factors[2] = ctx->wrLuminanceFactors[2];
    return 0;
}

PimResult pimReturnLumCalFactor_M(DeviceContext* ctx, double* factor)
{
    if (!ctx || !factor)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({8})));
    *factor = ctx->luminanceFactor;
    return 0;
}

// EEPROM bytes 140 (high) and 141 (low) form a 16-bit unit count. For type 19, bytes 3 and 232
// make 1000 units, or 1.024 s.
PimResult pimGetMeasurementTimeoutSeconds_M(DeviceContext* ctx, double* seconds)
{
    if (!ctx || !seconds)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Range(19, 27)));
    uint8_t hi = 0, lo = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 140, &hi));
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 141, &lo));
    *seconds = double(hi * 256 + lo) * TimeoutUnit(ctx->calibratorType);
    return 0;
}

PimResult pimSetMeasurementTimeoutSeconds_M(DeviceContext* ctx, double seconds)
{
    if (!ctx)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Range(19, 27)));
    // Rounded to the nearest unit: 1.0 s on type 19 gives 977 units, written as bytes 3 and 209.
    // The limit is 65535 units, about 67.1 s, or about 1431.6 s for types 23, 24 and 26. Inputs
    // that round below one unit, tiny negatives included, store 0.
    const double units = seconds / TimeoutUnit(ctx->calibratorType) + 0.5;
    // The EEPROM keeps 16 bits: a time that does not fit is refused, not wrapped.
    if (!std::isfinite(seconds) || !(units >= 0.0) || units >= 65536.0)
        return kPimErrBadArgument;
    const uint32_t value = uint32_t(units);
    // Two separate writes: if the second fails, the high byte has already changed.
    PIM_TRY(ChromaWriteEEPROMByte_M(ctx, 140, uint8_t(value >> 8)));
    return ChromaWriteEEPROMByte_M(ctx, 141, uint8_t(value));
}

PimResult pimGetMeasurementTimeoutControl_M(DeviceContext* ctx, uint32_t* control)
{
    if (!ctx || !control)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Range(19, 27)));
    uint8_t b = 0;
    PIM_TRY(ChromaReadEEPROMByte_M(ctx, 142, &b));
    *control = b <= 2 ? b : 255;
    return 0;
}

PimResult pimSetMeasurementTimeoutControl_M(DeviceContext* ctx, uint32_t control)
{
    if (!ctx)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Range(19, 27)));
    // Only the low 8 bits are written, so 258 stores 2.
    return ChromaWriteEEPROMByte_M(ctx, 142, uint8_t(control));
}

PimResult pimGetCustomerSerialNumber_M(DeviceContext* ctx, char* buffer)
{
    if (!ctx || !buffer)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({27})));
    // Bytes 260..279; the buffer needs 21 bytes including the terminator.
    PIM_TRY(ReadBytes(ctx, 260, 20, buffer));
    buffer[20] = '\0';
    return 0;
}

PimResult pimGetHardwareRevision_M(DeviceContext* ctx, char* buffer)
{
    if (!ctx || !buffer)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({27})));
    // Bytes 289..298; the buffer needs 11 bytes.
    PIM_TRY(ReadBytes(ctx, 289, 10, buffer));
    buffer[10] = '\0';
    return 0;
}

PimResult pimGetConfigurationFlags_M(DeviceContext* ctx, uint8_t* flags)
{
    if (!ctx || !flags)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({27})));
    // The 16-bit-address read is used because 299 does not fit an 8-bit address.
    return ChromaReadEEPROMByteX_M(ctx, 299, flags);
}

PimResult pimGetConfigurationDate_M(DeviceContext* ctx, uint64_t* date)
{
    if (!ctx || !date)
        return kPimErrBadArgument;
    PIM_TRY(NeedType(ctx, Types({27})));
    uint64_t value = 0;
    // Bytes 285..288 are packed high byte first, so 01 02 03 04 give 0x01020304. On a failed read,
    // date is set to all ones and the read's error is returned.
    for (uint16_t a = 285; a < 289; ++a) {
        uint8_t b = 0;
        const PimResult r = ChromaReadEEPROMByteX_M(ctx, a, &b);
        if (r != 0) {
            *date = ~uint64_t(0);
            return r;
        }
        value = (value << 8) | b;
    }
    *date = value;
    return 0;
}

} // extern "C"
