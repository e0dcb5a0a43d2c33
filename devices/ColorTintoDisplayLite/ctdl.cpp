#include "ctdl.h"

#include "DisplayColorimeter.h"

#include "Pim/Pim.h"
#include "QuenraDevice/QNLog.h"
#include "qnd/usb/DeviceIds.h"

using namespace QuenraDevice;
using namespace DisplayColorimeter;

const char* const ctdlSingleAmbientLight = "SingleAmbientLight";
const char* const ctdlSingleEmission = "SingleEmission";
const char* const ctdlSpaceXYZ = "XYZ";
const char* const ctdlSpaceLUX = "LUX";

ctdl::ctdl(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : DevicePlugin(devicePath, pluginPath, instanceID)
{
    pimSetVendorProduct(qnd::usb::ids::kQuenraVendorId, qnd::usb::ids::kColorTintoDisplayLiteProductId);
}

ctdl::~ctdl() = default;

void ctdl::displayName(std::string& name)
{
    name = "ColorTinto Lumo";
}

DevicePluginConnectResult ctdl::connect()
{
    pimCloseCalibrator();
    // A failed open has closed the context already.
    std::string why;
    if (OpenColorimeterAt(devicePath(), false, &why) != OpenResult::Opened) {
        setConnectFailure(why);
        return kDevicePluginConnectNotSupported;
    }

    mUnits = 1;
    mMeasureType = 1;
    char serial[1024] = {};
    // Published only when it was read: a partial read would show a wrong number.
    if (pimGetCustomerSerialNumber(serial) == 0)
        device().setSerialNumber(serial);
    // Nothing to calibrate: ready to measure at once.
    device().setCalibrationStatus(1);
    device().setSoftwareMeasurementAvailable(true);
    device().setModes({ctdlSingleEmission});
    changeMode(ctdlSingleEmission);
    device().setMode(ctdlSingleEmission);
    updateAttributes();
    return kDevicePluginConnected;
}

bool ctdl::disconnect()
{
    CloseColorimeter(device());
    return true;
}

Error ctdl::calibrate()
{
    return CycleCalibration(*this);
}

Error ctdl::changeMode(const std::string& mode)
{
    return ChangeRecordMode(device(), mode);
}

Error ctdl::setMode(const std::string& mode)
{
    const Error changed = changeMode(mode);
    if (changed != kQNErrorNone)
        return changed;
    return FinishSetMode(*this, mode);
}

const char* ctdl::measurementModeForMode(const std::string& mode) const
{
    return MeasurementModeForMode(mode, ctdlSingleEmission, ctdlSingleAmbientLight);
}

Error ctdl::measure(MutableMeasurementSet& set)
{
    QNLogInfo("Measuring with units: %d and type: %d\n", mUnits, mMeasureType);
    dYxy result = {};
    const PimResult measured = pimAutoMeasureYxy(mUnits, &result);
    if (measured != 0)
        return static_cast<Error>(measured);
    return AddYxyMeasurement(set, result, measurementModeForMode(device().mode()), YxyCompanion::Tristimulus,
                             ctdlSpaceXYZ);
}

bool ctdl::processCommand(const Command& command, MutableResponse& response)
{
    if (std::string(command.name()) != DevicePluginCommandSetAttribute)
        return false;
    if (ApplyAttribute(command, response)) {
        updateAttributes();
        announceStatus();
    }
    return true;
}

void ctdl::updateAttributes()
{
    PublishAttributes(device());
}
