/*
 * Shared helpers for display colorimeter plug-ins built on the Pim library. OpenColorimeterAt
 * finds the device's index among the USB devices with the plug-in's ids, opens that index, and
 * closes it again if the library reports another path. The other helpers close the device and
 * clear its record, publish the active calibration and integration time, and change mode or
 * calibration status with announcements. Further helpers build Yxy measurements and apply the two
 * settable attributes, parsing text values with strict whole-string parsers.
 */
#include "DisplayColorimeter.h"

#include "Pim/Pim.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "qnd/usb/Usb.h"

#include <strings.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

using namespace QuenraDevice;

namespace DisplayColorimeter {

namespace {

// The calibration index of an ActiveCalibration value: a number's integer, a text that is a
// whole number, and for any other kind 99999, which the library refuses. False: no index
// (a number beyond 32 bits would wrap to another index; text that is no whole number).
bool CalibrationIndexOf(QNTypeRef value, int& index)
{
    // A number beyond 32 bits is refused instead of wrapping: 2^32 + 1 would otherwise select
    // calibration 1.
    if (QNNumberRef number = QNDynamicCast(value, QNNumberRef)) {
        const std::int64_t wide = QNNumberGetInteger(number);
        if (wide < std::numeric_limits<std::int32_t>::min() ||
            wide > std::numeric_limits<std::int32_t>::max())
            return false;
        index = static_cast<int>(wide);
        return true;
    }
    // Text must be a whole 32-bit integer: "1" gives 1, while "LCD" or "1.5" gives false.
    if (QNStringRef text = QNDynamicCast(value, QNStringRef))
        return ParseWholeInt32(QNStringGetCString(text), index);
    index = 99999;
    return true;
}

// The seconds of an IntegrationTime value: a number's value, a text that is a finite
// decimal, and 0.0 for any other kind, which the library refuses.
bool IntegrationSecondsOf(QNTypeRef value, double& seconds)
{
    if (QNNumberRef number = QNDynamicCast(value, QNNumberRef)) {
        // Any number is read as a double, whether or not it is an integer.
        seconds = QNNumberGetDouble(number);
        return true;
    }
    if (QNStringRef text = QNDynamicCast(value, QNStringRef))
        return ParseWholeFiniteDouble(QNStringGetCString(text), seconds);
    seconds = 0.0;
    return true;
}

QNTypeRef Argument(const Command& command, const char* key)
{
    return QNDeviceCommandGetArgument(command.ref(), QNConstStringCreateWithCString(key));
}

// The colorimeter's place among those the library will enumerate; -1 when none is at `path`.
int IndexAmongColorimeters(const std::string& path)
{
    // Counts only devices matching both ids, in enumeration order, and compares paths without
    // regard to case. With matches at paths A, B and C, path B gives 1, and devices with other ids
    // in between do not count.
    int index = 0;
    for (const qnd::usb::DeviceInfo& info : qnd::usb::Bus::Get().enumerate()) {
        if (info.vendorId != gVendorID || info.productId != gProductID)
            continue;
        if (strcasecmp(info.hardwarePath.c_str(), path.c_str()) == 0)
            return index;
        ++index;
    }
    return -1;
}

} // namespace

bool ParseWholeInt32(const char* text, int& value)
{
    // Null or empty text is refused before parsing.
    if (!text || !*text)
        return false;
    const char* last = text + std::strlen(text);
    std::int32_t parsed = 0;
    const std::from_chars_result result = std::from_chars(text, last, parsed);
    // ptr != last refuses trailing characters: "12x" reads 12 but stops at 'x'. A value outside 32
    // bits sets ec.
    if (result.ec != std::errc() || result.ptr != last)
        return false;
    value = parsed;
    return true;
}

bool ParseWholeFiniteDouble(const char* text, double& value)
{
    if (!text || !*text)
        return false;
    const char* last = text + std::strlen(text);
    double parsed = 0;
    // from_chars reads the "C" form whatever the process's locale.
    const std::from_chars_result result = std::from_chars(text, last, parsed, std::chars_format::general);
    // from_chars accepts "inf" and "nan", so isfinite is what refuses them.
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

OpenResult OpenColorimeterAt(const std::string& devicePath, bool logPaths, std::string* why)
{
    std::string ignored;
    // The reason binds to a local when the caller passes none, so the assignments below need no
    // null checks.
    std::string& reason = why ? *why : ignored;
    const int index = IndexAmongColorimeters(devicePath);
    // The library takes a 16-bit index, so a larger one is refused rather than truncated.
    if (index < 0 || index > std::numeric_limits<std::uint16_t>::max()) {
        reason = "no colorimeter with this plug-in's USB ids is at that path";
        return OpenResult::OpenFailed;
    }
    char version[256] = {};
    if (const PimResult opened = pimOpenUSBChromaEx(static_cast<std::uint16_t>(index), version);
        opened != 0) {
        // The library has typed the colorimeter before it refused the type.
        reason = opened == kPimErrTypeNotAllowed
                     ? "the colorimeter is of calibrator type " + std::to_string(calData->calibratorType) +
                           ", which this plug-in does not serve"
                     : "the colorimeter library could not open it (result " + std::to_string(opened) + ")";
        return OpenResult::OpenFailed;
    }
    char found[4096] = {};
    const PimResult pathResult = pimGetDevicePath(found, sizeof found);
    if (logPaths) {
        QNLogDebug("Input Path: %s\n", devicePath.c_str());
        QNLogDebug("\tFound Path: %s\n", found);
    }
    // No path from the library says nothing about whose colorimeter this is.
    if (pathResult != 0 || strcasecmp(found, devicePath.c_str()) != 0) {
        reason =
            std::string("the colorimeter the library opened is at ") + (pathResult == 0 ? found : "no path");
        // Closes what it just opened, so a SomeoneElses result leaves no device open.
        pimCloseCalibrator();
        // SomeoneElses separates a successful open at a different path from OpenFailed.
        return OpenResult::SomeoneElses;
    }
    if (logPaths)
        QNLogDebug("GOOD ONE Path: %s\n", found);
    return OpenResult::Opened;
}

void CloseColorimeter(MutableDevice& record)
{
    record.setSerialNumber("");
    record.setCalibrationStatus(0);
    record.setSoftwareMeasurementAvailable(false);
    record.setModes({});
    pimCloseCalibrator();
}

void PublishAttributes(MutableDevice& record)
{
    std::int32_t active = 0;
    // Neither library result is checked, so a failing call publishes the initial 0 or 0.0.
    pimReturnActiveCalibration(&active);
    double seconds = 0.0;
    // Types without an integration time leave it at 0.
    pimGetIntegrationTime(&seconds);
    record.setIntegerAttributeForKey(active, QNStringGetCString(kQNDeviceAttributeActiveCalibration));
    record.setDoubleAttributeForKey(seconds, QNStringGetCString(kQNDeviceAttributeIntegrationTime));
}

Error ChangeRecordMode(MutableDevice& record, const std::string& mode)
{
    std::vector<std::string> modes;
    // The mode must be among the record's current modes; after CloseColorimeter empties the list,
    // every mode gives kModeNotOffered.
    record.modes(modes);
    for (const std::string& offered : modes) {
        if (offered == mode) {
            record.setMode(mode);
            return kQNErrorNone;
        }
    }
    return kModeNotOffered;
}

Error FinishSetMode(DevicePlugin& plugin, const std::string& mode)
{
    MutableDevice& record = plugin.device();
    // Sets the mode without checking the offered list, and allows software measurement only when
    // the calibration status is exactly 1.
    record.setMode(mode);
    record.setSoftwareMeasurementAvailable(QNDeviceGetCalibrationStatus(record.ref()) == 1);
    plugin.announceStatus();
    return kQNErrorNone;
}

Error CycleCalibration(DevicePlugin& plugin)
{
    MutableDevice& record = plugin.device();
    // Announces two states in turn: status -1 with software measurement off, then status 1 with it
    // on.
    record.setCalibrationStatus(-1);
    record.setSoftwareMeasurementAvailable(false);
    plugin.announceStatus();
    record.setCalibrationStatus(1);
    record.setSoftwareMeasurementAvailable(true);
    plugin.announceStatus();
    return kQNErrorNone;
}

const char* MeasurementModeForMode(const std::string& mode, const std::string& singleEmission,
                                   const std::string& singleAmbient)
{
    // Compares against the names the caller passes: for ctdl, "SingleEmission" gives Emissive,
    // "SingleAmbientLight" gives Ambient, and any other name gives Unknown.
    if (mode == singleEmission)
        return MeasurementModeEmissive;
    if (mode == singleAmbient)
        return MeasurementModeAmbient;
    return MeasurementModeUnknown;
}

Error AddYxyMeasurement(MutableMeasurementSet& set, const dYxy& value, const char* measurementMode,
                        YxyCompanion companion, const std::string& companionSpace)
{
    // An unusable Yxy returns kPimErrZeroTristimulus and adds nothing to the set.
    if (!IsUsableYxy(value))
        return kPimErrZeroTristimulus;
    Measurement measurement;
    measurement.setMode(measurementMode);
    AddYxyRepresentations(measurement, value, companion, companionSpace);
    set.addMeasurement(measurement);
    return kQNErrorNone;
}

bool ApplyAttribute(const Command& command, MutableResponse& response)
{
    QNTypeRef key = Argument(command, DevicePluginCommandArgument_key);
    // The command list names the argument "Key"; the framework's dispatcher reads both.
    if (!key)
        key = Argument(command, DevicePluginCommandArgumentKey);
    QNTypeRef value = Argument(command, DevicePluginCommandArgumentValue);
    // A missing key or value answers kAttributeRefused and returns false.
    if (!key || !value) {
        response.setCode(kAttributeRefused);
        return false;
    }
    // A true return means the key was handled, even when refused. The result starts as
    // kPimErrBadArgument, so an unreadable index is refused without calling the library.
    if (QNEqual(key, kQNDeviceAttributeActiveCalibration)) {
        int index = 0;
        PimResult result = kPimErrBadArgument;
        if (CalibrationIndexOf(value, index)) {
            result = pimSelectCalibration(index);
            QNLogInfo("pimSelectCalibration which: %d", index);
            QNLogInfo("    pimSelectCalibration return code: %d", static_cast<int>(result));
        }
        // Any nonzero library result becomes kAttributeRefused, which the test sees as code 9.
        response.setCode(result != 0 ? kAttributeRefused : kQNErrorNone);
        return true;
    }
    if (QNEqual(key, kQNDeviceAttributeIntegrationTime)) {
        double seconds = 0.0;
        PimResult result = kPimErrBadArgument;
        if (IntegrationSecondsOf(value, seconds))
            result = pimSetIntegrationTime(seconds);
        // Same mapping for the integration time: an unparsable text never reaches
        // pimSetIntegrationTime.
        response.setCode(result != 0 ? kAttributeRefused : kQNErrorNone);
        return true;
    }
    // Any other key, such as "Other" in the test, is refused and returns false.
    response.setCode(kAttributeRefused);
    return false;
}

} // namespace DisplayColorimeter
