/*
 * Specialises the display colorimeter plug-in for the ColorTintoDisplayLite. The constructor names
 * the emission and ambient modes to its base and sets the USB ids the Pim library is given. The
 * overrides set the display name, publish the customer serial number, offer only the emission
 * mode, and measure Yxy through the library's automatic measurement.
 */
#include "ctdl.h"

#include "Pim/Pim.h"
#include "QuenraDevice/QNLog.h"
#include "qnd/usb/DeviceIds.h"

using namespace QuenraDevice;
using namespace DisplayColorimeter;

// These names also have C linkage and default visibility, so the bundle test can read their values
// through dlsym.
const char* const ctdlSingleAmbientLight = "SingleAmbientLight";
const char* const ctdlSingleEmission = "SingleEmission";
const char* const ctdlSpaceXYZ = "XYZ";
const char* const ctdlSpaceLUX = "LUX";

ctdl::ctdl(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : DisplayColorimeterPlugin(devicePath, pluginPath, instanceID, ctdlSingleEmission, ctdlSingleAmbientLight,
                               false)
{
    // Runs in the constructor, so the ids are set before any later library call.
    pimSetVendorProduct(qnd::usb::ids::kQuenraVendorId, qnd::usb::ids::kColorTintoDisplayLiteProductId);
}

ctdl::~ctdl() = default;

void ctdl::displayName(std::string& name)
{
    name = "ColorTinto Lumo";
}

void ctdl::publishSerialNumber()
{
    char serial[1024] = {};
    // Published only when it was read: a partial read would show a wrong number.
    if (pimGetCustomerSerialNumber(serial) == 0)
        device().setSerialNumber(serial);
}

std::vector<std::string> ctdl::offeredModes()
{
    // Only emission is offered: the base still knows the ambient mode's name, but a SetMode to it
    // is refused (the test expects code 7).
    return {ctdlSingleEmission};
}

Error ctdl::measure(MutableMeasurementSet& set)
{
    QNLogInfo("Measuring with units: %d and type: %d\n", mUnits, mMeasureType);
    dYxy result = {};
    const PimResult measured = pimAutoMeasureYxy(mUnits, &result);
    // A nonzero library result becomes the plug-in's error code as it is.
    if (measured != 0)
        return static_cast<Error>(measured);
    // Adds the Yxy reading with an XYZ companion, under the measurement mode mapped from the
    // device's current mode.
    return AddYxyMeasurement(set, result, measurementModeForMode(device().mode()), YxyCompanion::Tristimulus,
                             ctdlSpaceXYZ);
}
