// What DevicePlugin's virtual operations do when a device class does not override them.

#include "QuenraDevice/DevicePlugin.h"

#include "DevicePluginSupport.h"
#include "WrapperText.h"

#include "QuenraDevice/PluginEntryInfo.h"
#include "QuenraDevice/QNLog.h"

namespace QuenraDevice {

// Leaves `name` unchanged when there is no device info or its QNPluginDeviceDisplayName value is
// not a string, so the caller's prior value stays as the fallback.
void DevicePlugin::displayName(std::string& name)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    if (const char* text = TextOrNull(InfoValue(mDeviceInfo.get(), "QNPluginDeviceDisplayName")))
        name = text;
}

// Zero means success and logs nothing; any other result is logged with sdkGetLastError's text,
// which a device class may override.
void DevicePlugin::logIfError(const char* function, int result)
{
    if (result != 0)
        QNLogError("[DevicePlugin::logIfError] - { func: %s, err: %d, msg: %s }\n", function ? function : "",
                   result, sdkGetLastError() ? sdkGetLastError() : "");
}

// Maps an SDK code through the class's error table, where unlisted codes take the table's own
// fallback; with no table, every code becomes kQNErrorDevice.
Error DevicePlugin::sdkError2Error(int sdkError)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return mErrorTable ? mErrorTable->lookup(sdkError) : kQNErrorDevice;
}

const char* DevicePlugin::sdkGetLastError()
{
    return "<No error string, see QNError.h for the meaning of this error>";
}

// This default suits classes that cannot connect; like the calibrate, measure and setMode defaults
// below, it logs the call and reports the operation as unsupported.
DevicePluginConnectResult DevicePlugin::connect()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return kDevicePluginConnectNotSupported;
}

bool DevicePlugin::disconnect()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return false;
}

Error DevicePlugin::calibrate()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return kQNErrorNotImplemented;
}

Error DevicePlugin::measure(MutableMeasurementSet&)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return kQNErrorNotImplemented;
}

Error DevicePlugin::setMode(const std::string&)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return kQNErrorNotImplemented;
}

bool DevicePlugin::wantsAdvancedMeasurements()
{
    return false;
}

void DevicePlugin::advancedMeasure(const Command&) {}

bool DevicePlugin::canMeasureIfNotCalibrated()
{
    return false;
}

void DevicePlugin::clearCalibration() {}

// Passes the command and response straight to runCommandHandler and returns its answer.
bool DevicePlugin::processCommand(const Command& command, MutableResponse& response)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return runCommandHandler(command, response);
}

bool DevicePlugin::wantsPolling()
{
    return false;
}

void DevicePlugin::didPoll() {}

void DevicePlugin::didStart() {}

void DevicePlugin::didStop() {}

// Returns the stored flag instead of a fixed default, unlike the neighbouring queries.
bool DevicePlugin::getPluginHandlesDisconnection()
{
    return mHandlesDisconnection;
}

double DevicePlugin::timeoutForLockInSeconds()
{
    return 30.0;
}

void DevicePlugin::willHandleCommand(const Command&) {}

bool DevicePlugin::runningAs64Bit() const
{
    return UseX64DeviceClass();
}

} // namespace QuenraDevice
