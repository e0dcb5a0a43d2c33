#include "DisplayColorimeterPlugin.h"

#include "Pim/Pim.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "qnd/usb/Usb.h"

#include <strings.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

using namespace QuenraDevice;

namespace DisplayColorimeter {

namespace {

// The calibration index of an ActiveCalibration value: a number's integer, a text that is a
// whole number, and for any other kind 99999, which the library refuses. False: no index
// (a number beyond 32 bits would wrap to another index; text that is no whole number).
bool CalibrationIndexOf(QNTypeRef value, int& index)
{
    if (QNNumberRef number = QNDynamicCast(value, QNNumberRef)) {
        const std::int64_t wide = QNNumberGetInteger(number);
        if (wide < std::numeric_limits<std::int32_t>::min() ||
            wide > std::numeric_limits<std::int32_t>::max())
            return false;
        index = static_cast<int>(wide);
        return true;
    }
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
    // Ids beyond 16 bits match no colorimeter.
    if (gVendorID > 0xFFFF || gProductID > 0xFFFF)
        return -1;
    const std::vector<qnd::usb::DeviceInfo> colorimeters = qnd::usb::Bus::Get().enumerateMatching(
        static_cast<std::uint16_t>(gVendorID), static_cast<std::uint16_t>(gProductID));
    for (std::size_t index = 0; index < colorimeters.size(); ++index)
        if (strcasecmp(colorimeters[index].hardwarePath.c_str(), path.c_str()) == 0)
            return static_cast<int>(index);
    return -1;
}

// SetAttribute of "ActiveCalibration" or "IntegrationTime": sets the response's code (0, or
// 9 when the library refuses or the value is no number of the key's kind) and answers true.
// A missing key or value, or another key: code 9, answers false.
bool ApplyAttribute(const Command& command, MutableResponse& response)
{
    const std::string key = command.attributeKey();
    QNTypeRef value = Argument(command, DevicePluginCommandArgumentValue);
    if (key.empty() || !value) {
        response.setCode(kQNErrorAttributeRefused);
        return false;
    }
    if (key == QNStringGetCString(kQNDeviceAttributeActiveCalibration)) {
        int index = 0;
        PimResult result = kPimErrBadArgument;
        if (CalibrationIndexOf(value, index)) {
            result = pimSelectCalibration(index);
            QNLogInfo("pimSelectCalibration which: %d", index);
            QNLogInfo("    pimSelectCalibration return code: %d", static_cast<int>(result));
        }
        response.setCode(result != 0 ? kQNErrorAttributeRefused : kQNErrorNone);
        return true;
    }
    if (key == QNStringGetCString(kQNDeviceAttributeIntegrationTime)) {
        double seconds = 0.0;
        PimResult result = kPimErrBadArgument;
        if (IntegrationSecondsOf(value, seconds))
            result = pimSetIntegrationTime(seconds);
        response.setCode(result != 0 ? kQNErrorAttributeRefused : kQNErrorNone);
        return true;
    }
    response.setCode(kQNErrorAttributeRefused);
    return false;
}

} // namespace

Error AddYxyMeasurement(MutableMeasurementSet& set, const dYxy& value, const char* measurementMode,
                        YxyCompanion companion, const std::string& companionSpace)
{
    if (!IsUsableYxy(value))
        return kPimErrZeroTristimulus;
    Measurement measurement;
    measurement.setMode(measurementMode);
    AddYxyRepresentations(measurement, value, companion, companionSpace);
    set.addMeasurement(measurement);
    return kQNErrorNone;
}

} // namespace DisplayColorimeter

using namespace DisplayColorimeter;

DisplayColorimeterPlugin::DisplayColorimeterPlugin(QNStringRef devicePath, QNStringRef pluginPath,
                                                   QNStringRef instanceID, std::string singleEmission,
                                                   std::string singleAmbient, bool logPaths)
    : DevicePlugin(devicePath, pluginPath, instanceID), mSingleEmission(std::move(singleEmission)),
      mSingleAmbient(std::move(singleAmbient)), mLogPaths(logPaths)
{
}

DisplayColorimeterPlugin::OpenResult DisplayColorimeterPlugin::openColorimeter(std::string& why)
{
    const std::string path = devicePath();
    const int index = IndexAmongColorimeters(path);
    if (index < 0 || index > std::numeric_limits<std::uint16_t>::max()) {
        why = "no colorimeter with this plug-in's USB ids is at that path";
        return OpenResult::OpenFailed;
    }
    char version[256] = {};
    if (const PimResult opened = pimOpenUSBChromaEx(static_cast<std::uint16_t>(index), version);
        opened != 0) {
        // The library has typed the colorimeter before it refused it: its model is what a
        // person can look up (the README lists the models each plug-in serves).
        const std::uint32_t type = calData->calibratorType;
        const std::string model = "calibrator type " + std::to_string(type);
        if (opened == kPimErrTypeNotAllowed)
            why = "the colorimeter is a model this plug-in does not serve (" + model +
                  "); the README lists the models it serves";
        else if (type != 0)
            why = "the colorimeter is a model this plug-in cannot use (" + model +
                  "): the colorimeter library could not set it up (result " + std::to_string(opened) +
                  "); the README lists the models it serves";
        else
            why = "the colorimeter library could not open it (result " + std::to_string(opened) + ")";
        return OpenResult::OpenFailed;
    }
    char found[4096] = {};
    const PimResult pathResult = pimGetDevicePath(found, sizeof found);
    if (mLogPaths) {
        QNLogDebug("Input Path: %s\n", path.c_str());
        QNLogDebug("\tFound Path: %s\n", found);
    }
    // No path from the library says nothing about whose colorimeter this is.
    if (pathResult != 0 || strcasecmp(found, path.c_str()) != 0) {
        why =
            std::string("the colorimeter the library opened is at ") + (pathResult == 0 ? found : "no path");
        pimCloseCalibrator();
        return OpenResult::SomeoneElses;
    }
    if (mLogPaths)
        QNLogDebug("GOOD ONE Path: %s\n", found);
    return OpenResult::Opened;
}

DevicePluginConnectResult DisplayColorimeterPlugin::connect()
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    pimCloseCalibrator();
    std::string why;
    const OpenResult opened = openColorimeter(why);
    // A refused open may leave the default context typed: closed for the next try.
    if (opened == OpenResult::OpenFailed)
        pimCloseCalibrator();
    if (opened != OpenResult::Opened) {
        setConnectFailure(why);
        return kDevicePluginConnectNotSupported;
    }

    mUnits = 1;
    mMeasureType = 1;
    publishSerialNumber();
    // Nothing to calibrate: ready to measure at once.
    device().setCalibrationStatus(1);
    device().setSoftwareMeasurementAvailable(true);
    device().setModes(offeredModes());
    // Every colorimeter starts in its single emission mode.
    changeMode(mSingleEmission);
    device().setMode(mSingleEmission);
    updateAttributes();
    return kDevicePluginConnected;
}

bool DisplayColorimeterPlugin::disconnect()
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    MutableDevice& record = device();
    record.setSerialNumber("");
    record.setCalibrationStatus(0);
    record.setSoftwareMeasurementAvailable(false);
    record.setModes({});
    pimCloseCalibrator();
    return true;
}

// The colorimeter needs no calibration step: the status goes to -1 and back to 1, each
// announced, so that clients see a calibration pass.
Error DisplayColorimeterPlugin::calibrate()
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    MutableDevice& record = device();
    record.setCalibrationStatus(-1);
    record.setSoftwareMeasurementAvailable(false);
    announceStatus();
    record.setCalibrationStatus(1);
    record.setSoftwareMeasurementAvailable(true);
    announceStatus();
    return kQNErrorNone;
}

Error DisplayColorimeterPlugin::changeMode(const std::string& mode)
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    MutableDevice& record = device();
    std::vector<std::string> modes;
    record.modes(modes);
    for (const std::string& offered : modes) {
        if (offered == mode) {
            record.setMode(mode);
            return kQNErrorNone;
        }
    }
    return kQNErrorModeNotOffered;
}

// Once changeMode has accepted `mode`: software measurement is available exactly while the
// record says calibrated; the status is announced.
Error DisplayColorimeterPlugin::setMode(const std::string& mode)
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    const Error changed = changeMode(mode);
    if (changed != kQNErrorNone)
        return changed;
    MutableDevice& record = device();
    record.setMode(mode);
    record.setSoftwareMeasurementAvailable(QNDeviceGetCalibrationStatus(record.ref()) == 1);
    announceStatus();
    return kQNErrorNone;
}

const char* DisplayColorimeterPlugin::measurementModeForMode(const std::string& mode) const
{
    if (mode == mSingleEmission)
        return MeasurementModeEmissive;
    if (mode == mSingleAmbient)
        return MeasurementModeAmbient;
    return MeasurementModeUnknown;
}

void DisplayColorimeterPlugin::updateAttributes()
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    std::int32_t active = 0;
    pimReturnActiveCalibration(&active);
    double seconds = 0.0;
    // Types without an integration time leave it at 0.
    pimGetIntegrationTime(&seconds);
    MutableDevice& record = device();
    record.setIntegerAttributeForKey(active, QNStringGetCString(kQNDeviceAttributeActiveCalibration));
    record.setDoubleAttributeForKey(seconds, QNStringGetCString(kQNDeviceAttributeIntegrationTime));
}

// An accepted key publishes the attributes again and announces the status.
bool DisplayColorimeterPlugin::processCommand(const Command& command, MutableResponse& response)
{
    if (std::string(command.name()) != DevicePluginCommandSetAttribute)
        return false;
    if (ApplyAttribute(command, response)) {
        updateAttributes();
        announceStatus();
    }
    return true;
}
