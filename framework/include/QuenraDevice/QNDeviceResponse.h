#pragma once

// The answer to a command: a code (0 success), a message, optional data and measurements.
// It carries its command's name, device name, path and receipt; the receipt addresses it.

#include "QuenraDevice/QNDeviceTypes.h"

QN_EXTERN_C_BEGIN

// A response to `command`, addressed to the command's sender.
QNDeviceCommandResponseRef QNDeviceCommandResponseCreate(QNDeviceCommandRef command);

void QNDeviceCommandResponseSetCode(QNDeviceCommandResponseRef response, int32_t code);
int32_t QNDeviceCommandResponseGetCode(QNDeviceCommandResponseRef response);
void QNDeviceCommandResponseSetMessage(QNDeviceCommandResponseRef response, QNStringRef message);
QNStringRef QNDeviceCommandResponseGetMessage(QNDeviceCommandResponseRef response);
void QNDeviceCommandResponseSetMeasurementSet(QNDeviceCommandResponseRef response, QNMeasurementSetRef set);
QNMeasurementSetRef QNDeviceCommandResponseGetMeasurementSet(QNDeviceCommandResponseRef response);
void QNDeviceCommandResponseSetData(QNDeviceCommandResponseRef response, QNDataRef data);
QNDataRef QNDeviceCommandResponseGetData(QNDeviceCommandResponseRef response);

QNStringRef QNDeviceCommandResponseGetCommandName(QNDeviceCommandResponseRef response);
QNStringRef QNDeviceCommandResponseGetDeviceName(QNDeviceCommandResponseRef response);
QNStringRef QNDeviceCommandResponseGetDevicePath(QNDeviceCommandResponseRef response);
QNReceiptRef QNDeviceCommandResponseGetReceipt(QNDeviceCommandResponseRef response);

// Sends the response through the distributed center: it reaches the process that sent the
// command (a response to a command a process sent itself reaches every observer of the
// device). Callable from any thread.
void QNDeviceCommandResponsePost(QNDeviceCommandResponseRef response);

QN_EXTERN_C_END
