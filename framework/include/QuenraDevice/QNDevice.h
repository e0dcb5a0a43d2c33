#pragma once

// A device record: what a device's process publishes about it (status posts) and what
// every center keeps of the latest status it saw. Attributes hold any value the coder
// carries: strings, numbers, booleans, arrays, dictionaries, data.

#include "QuenraDevice/QNDeviceTypes.h"

QN_EXTERN_C_BEGIN

// Calibration status values.
enum
{
    kQNDeviceCalibrating = -1,
    kQNDeviceNotCalibrated = 0,
    kQNDeviceCalibrated = 1,
};

// Attribute keys (constants).
#define kQNDeviceAttributeActiveCalibration (QNConstStringCreateWithCString("ActiveCalibration"))
#define kQNDeviceAttributeIntegrationTime (QNConstStringCreateWithCString("IntegrationTime"))
#define kQNDeviceAttributeDevicePath (QNConstStringCreateWithCString("DevicePath"))

// A new record: no name, not a proxy, not enabled, not available, not connected.
QNDeviceRef QNDeviceCreate(void);

void QNDeviceSetName(QNDeviceRef device, QNStringRef name);
QNStringRef QNDeviceGetName(QNDeviceRef device);
void QNDeviceSetSerialNumber(QNDeviceRef device, QNStringRef serial);
QNStringRef QNDeviceGetSerialNumber(QNDeviceRef device);
void QNDeviceSetMode(QNDeviceRef device, QNStringRef mode);
QNStringRef QNDeviceGetMode(QNDeviceRef device);
// An array of mode names (copied); null clears it.
void QNDeviceSetModes(QNDeviceRef device, QNArrayRef modes);
QNArrayRef QNDeviceGetModes(QNDeviceRef device);
void QNDeviceSetServiceVersion(QNDeviceRef device, QNStringRef version);
QNStringRef QNDeviceGetServiceVersion(QNDeviceRef device);
// Null clears the holder.
void QNDeviceSetLockHolder(QNDeviceRef device, QNStringRef holder);
QNStringRef QNDeviceGetLockHolder(QNDeviceRef device);
// The hardware path: the attribute "DevicePath".
void QNDeviceSetPath(QNDeviceRef device, QNStringRef path);
QNStringRef QNDeviceGetPath(QNDeviceRef device);

void QNDeviceSetCalibrationStatus(QNDeviceRef device, int status);
int QNDeviceGetCalibrationStatus(QNDeviceRef device);
void QNDeviceSetSoftwareMeasurementAvailable(QNDeviceRef device, bool available);
bool QNDeviceGetSoftwareMeasureAvailable(QNDeviceRef device);
void QNDeviceSetIsProxy(QNDeviceRef device, bool proxy);
bool QNDeviceGetIsProxy(QNDeviceRef device);
void QNDeviceSetEnabled(QNDeviceRef device, bool enabled);
bool QNDeviceGetEnabled(QNDeviceRef device);
void QNDeviceSetAvailable(QNDeviceRef device, bool available);
bool QNDeviceGetAvailable(QNDeviceRef device);
void QNDeviceSetConnected(QNDeviceRef device, bool connected);
bool QNDeviceGetConnected(QNDeviceRef device);

// (object, key, value): the value is copied (so later changes to a caller's array do not
// change the record); a null value removes the attribute.
void QNDeviceSetAttributeForKey(QNDeviceRef device, QNStringRef key, QNTypeRef value);
// Lent; null when absent.
QNTypeRef QNDeviceGetAttributeForKey(QNDeviceRef device, QNStringRef key);
// The attribute as text: a string as it is, a number or boolean as its decimal text
// ("true"/"false"), null for other kinds and when absent. Lent from the record.
QNStringRef QNDeviceGetAttributeForKeyAsString(QNDeviceRef device, QNStringRef key);
// Every attribute, lent.
QNDictionaryRef QNDeviceGetAttributes(QNDeviceRef device);
void QNDeviceClearAttributes(QNDeviceRef device);

// Sends the whole record to every center (every process's device observers see it).
// Callable from any thread.
void QNDevicePostStatus(QNDeviceRef device);
// Sends the record as the device's close.
void QNDevicePostClose(QNDeviceRef device);

// Sends `command` to the device: the device name and path come from the record when the
// command names none; the receipt is this process's. Answers the command (lent).
QNDeviceCommandRef QNDeviceSendCommand(QNDeviceRef device, QNDeviceCommandRef command);
// Ready-made commands, sent to the device; each answers the command (autoreleased).
QNDeviceCommandRef QNDeviceSendCalibrateCommand(QNDeviceRef device);
QNDeviceCommandRef QNDeviceSendStatusCommand(QNDeviceRef device);
QNDeviceCommandRef QNDeviceSendMeasureCommand(QNDeviceRef device);
// "Enable" or "Disable".
QNDeviceCommandRef QNDeviceSendEnableCommand(QNDeviceRef device, bool enable);
// "SetMode" with the argument "Mode".
QNDeviceCommandRef QNDeviceSendSetModeCommand(QNDeviceRef device, QNStringRef mode);

QN_EXTERN_C_END
