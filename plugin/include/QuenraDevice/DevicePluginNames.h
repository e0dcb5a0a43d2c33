/*
 * Gives each text of the command protocol one spelling. The measurement-mode names are constant
 * pointers declared here, with one definition shared by every user. The command names, argument
 * keys, attribute keys and values, and device modes are macros that expand to string literals, so
 * they work wherever a literal does.
 */
#pragma once

// Command, argument, attribute and mode names that the plug-in framework and the device
// classes share.

namespace QuenraDevice {

extern const char* const MeasurementModeUnknown;
extern const char* const MeasurementModeReflective;
extern const char* const MeasurementModeEmissive;
extern const char* const MeasurementModeAmbient;
extern const char* const MeasurementModeOBC;

} // namespace QuenraDevice

#define DevicePluginCommandPoll "Poll"
#define DevicePluginCommandpoll "poll"
#define DevicePluginCommandStatus "Status"
#define DevicePluginCommandDisable "Disable"
#define DevicePluginCommandEnable "Enable"
#define DevicePluginCommandQuit "Quit"
#define DevicePluginCommandCalibrate "Calibrate"
#define DevicePluginCommandMeasure "Measure"
#define DevicePluginCommandSetMode "SetMode"
#define DevicePluginCommandSetAttribute "SetAttribute"
#define DevicePluginCommandGetCommands "GetCommands"
#define DevicePluginCommandLock "Lock"
#define DevicePluginCommandUnlock "Unlock"
#define DevicePluginCommandClearCalibration "ClearCalibration"
#define DevicePluginCommandBeginMeasure "BeginMeasure"
#define DevicePluginCommandBeginCalibrate "BeginCalibrate"
#define DevicePluginCommandDieAQuickDeath "DieAQuickDeath"
#define DevicePluginCommandUnproxy "__Unproxy__"
#define DevicePluginCommandKillInstanceNow "_KillInstanceNow"
#define DevicePluginCommandArgumentSource "source"
#define DevicePluginCommandArgumentMode "Mode"
#define DevicePluginCommandArgumentKey "Key"
// Command::attributeKey reads this lower-case key first and falls back to "Key" only when this one
// is empty.
#define DevicePluginCommandArgument_key "key"
#define DevicePluginCommandArgumentValue "value"
#define DevicePluginCommandArgumentHardware "hardware"
#define DevicePluginAttributeAutoCalibratesOnButtonPress "AutoCalibratesOnButtonPress"
#define DevicePluginAttributeDisplayName "DisplayName"
#define DevicePluginAttributeDevicePath "DevicePath"
#define DevicePluginAttributeDeviceProcessPID "DeviceProcessPID"
#define DevicePluginAttributeDeviceLogName "DeviceLogName"
// MutableDevice::setBoolAttributeForKey writes these same two texts as literals, so a boolean
// attribute always reads back as one of them.
#define DevicePluginAttributeTrue "true"
#define DevicePluginAttributeFalse "false"
#define DeviceModeSingleReflectance "SingleReflectance"
#define DeviceModeScanningReflectance "ScanningReflectance"
