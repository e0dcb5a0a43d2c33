#include "z6d2.h"

#include "PimResults.h"

#include "Pim/Pim.h"
#include "QuenraDevice/QNLog.h"
#include "qnd/usb/DeviceIds.h"

#include <cinttypes>
#include <cstdio>

using namespace QuenraDevice;
using namespace DisplayColorimeter;

namespace {

const std::string z6d2SingleAmbientLight = "SingleAmbientLight";
const std::string z6d2SingleEmission = "SingleEmission";
const std::string z6d2SpaceXYZ = "XYZ";
const std::string z6d2SpaceLUX = "LUX";

// Capability 4 of the library: the colorimeter measures ambient light.
constexpr std::int32_t kMeasuresAmbientLight = 4;
// The only calibrator type whose ambient measurement gives Yxy; the other type with an
// ambient sensor (25) reads luminance alone, so an ambient mode there could never measure.
constexpr std::int32_t kAmbientYxyType = 20;

} // namespace

z6d2::z6d2(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : DisplayColorimeterPlugin(devicePath, pluginPath, instanceID, z6d2SingleEmission, z6d2SingleAmbientLight,
                               true)
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    pimSetVendorProduct(qnd::usb::ids::kQuenraVendorId, qnd::usb::ids::kZ6d2ProductId);
    // Listed by GetCommands, so that a program can learn it.
    registerCommandArgument("SetScreenType", DevicePluginCommandArgumentValue);
}

z6d2::~z6d2()
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
}

void z6d2::displayName(std::string& name)
{
    name = "z6Display";
}

Error z6d2::sdkError2Error(int sdkError)
{
    mLastError = PimResultSentence(sdkError);
    return sdkError;
}

const char* z6d2::sdkGetLastError()
{
    return mLastError.c_str();
}

void z6d2::willHandleCommand(const Command& command)
{
    mLastError.clear();
    DisplayColorimeterPlugin::willHandleCommand(command);
}

void z6d2::publishSerialNumber()
{
    char serial[1024] = {};
    std::snprintf(serial, sizeof serial, "%" PRIu64,
                  static_cast<std::uint64_t>(pimGetCalibratorSerialNumber()));
    device().setSerialNumber(serial);
}

std::vector<std::string> z6d2::offeredModes()
{
    std::vector<std::string> modes;
    if (pimSupportsFunction(kMeasuresAmbientLight) && pimGetCalibratorType() == kAmbientYxyType)
        modes.push_back(z6d2SingleAmbientLight);
    modes.push_back(z6d2SingleEmission);
    return modes;
}

Error z6d2::measure(MutableMeasurementSet& set)
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    const char* measurementMode = measurementModeForMode(device().mode());
    const bool ambient = measurementMode == MeasurementModeAmbient;
    dYxy result = {};
    const PimResult measured =
        ambient ? pimMeasureAmbient(mUnits, &result) : pimAutoMeasureYxy(mUnits, &result);
    if (measured != 0)
        return sdkError2Error(static_cast<int>(measured));
    // A reading the library gave but that holds no colour (no luminance row) is refused with
    // the library's code for it, and its words.
    Error added = 0;
    if (ambient)
        added = AddYxyMeasurement(set, result, measurementMode, YxyCompanion::Luminance, z6d2SpaceLUX);
    else if (measurementMode == MeasurementModeEmissive)
        added = AddYxyMeasurement(set, result, measurementMode, YxyCompanion::Tristimulus, z6d2SpaceXYZ);
    else
        added = AddYxyMeasurement(set, result, measurementMode, YxyCompanion::None, "");
    return added == 0 ? added : sdkError2Error(added);
}

bool z6d2::processCommand(const Command& command, MutableResponse& response)
{
    QNLogInfo("%s\n", __PRETTY_FUNCTION__);
    const std::string name = command.name();
    if (name == "SetDisplayMeasureType") {
        QNLog("SetDisplayMeasureType\n");
        return false;
    }
    if (name == "SetScreenType") {
        const std::string value = command.argumentForKey(DevicePluginCommandArgumentValue);
        // Any other text would silently select the CRT matrix, whatever the client meant.
        if (value != "LCD" && value != "CRT") {
            response.setCode(kQNErrorAttributeRefused);
            response.setMessage("SetScreenType takes the value \"LCD\" or \"CRT\", not \"" + value + "\"");
            return true;
        }
        const PimResult selected = pimSelectCalibration(value == "LCD" ? 1 : 0);
        response.setCode(selected != 0 ? kQNErrorAttributeRefused : kQNErrorNone);
        updateAttributes();
        announceStatus();
        return true;
    }
    return DisplayColorimeterPlugin::processCommand(command, response);
}
