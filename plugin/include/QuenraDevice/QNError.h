#pragma once

#include "QuenraDevice/LaunchCodes.h"

#include <cstdint>

namespace QuenraDevice {

// A response code: 0 success; the values below are the ones the plug-in framework
// produces itself and those every device class answers alike; every other value comes
// from a device class.
typedef std::int32_t Error;

enum : std::int32_t
{
    kQNErrorNone = 0,
    kQNErrorNotImplemented = -1,     // calibrate, measure or setMode not provided
    kQNErrorModeNotOffered = 7,      // SetMode of a mode the device does not offer
    kQNErrorDeviceIsCalibrating = 8, // SetMode while calibrating
    kQNErrorAttributeRefused = 9,    // SetAttribute: no key or value, an unknown key, a refused value
    kQNErrorNeedsCalibration = 11,   // Measure uncalibrated, calibrate-on-button-press on
    kQNErrorSoftwareMeasurementUnavailable = 13,         // Measure from software while not allowed
    kQNErrorDevice = 14,                                 // an instrument error without a mapping
    kQNErrorUnknownCommand = 15,                         // nobody handled the command
    kQNErrorCalibrationOnButtonPressOff = 47,            // Measure uncalibrated or button Calibrate, flag off
    kQNErrorDeviceNotConnected = kLaunchErrorNotRunning, // the instrument cannot be connected or is gone
    kQNErrorLaunchFailed = kLaunchErrorFailed,           // a plug-in process could not be started
    kQNErrorDeviceLocked = -1022,                        // another process holds the device lock
};

// Result of DevicePlugin::connect: 0 connected, 3 try once more, anything else failed.
enum DevicePluginConnectResult : int
{
    kDevicePluginConnected = 0,
    kDevicePluginConnectFailed = 1,
    kDevicePluginConnectNotSupported = 2,
    kDevicePluginConnectRetry = 3,
};

} // namespace QuenraDevice
