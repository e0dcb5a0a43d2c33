#pragma once

// A command for a device: its name, the target device's name and hardware path, named
// arguments (strings, or numbers and other framework values), an optional data blob, and
// the receipt that says who sent it.

#include "QuenraDevice/QNDeviceTypes.h"

QN_EXTERN_C_BEGIN

// A new command named `name` (null: unnamed), with an empty receipt.
QNDeviceCommandRef QNDeviceCommandCreate(QNStringRef name);
// The same, autoreleased.
QNDeviceCommandRef QNDeviceCommandWithName(QNStringRef name);

void QNDeviceCommandSetCommandName(QNDeviceCommandRef command, QNStringRef name);
QNStringRef QNDeviceCommandGetCommandName(QNDeviceCommandRef command);
void QNDeviceCommandSetDeviceName(QNDeviceCommandRef command, QNStringRef name);
QNStringRef QNDeviceCommandGetDeviceName(QNDeviceCommandRef command);
void QNDeviceCommandSetDevicePath(QNDeviceCommandRef command, QNStringRef path);
// Lent; null when the command names no path.
QNStringRef QNDeviceCommandGetDevicePath(QNDeviceCommandRef command);

// Sets argument `key` (object, key, value); a null value removes it. The value is retained.
void QNDeviceCommandSetArgument(QNDeviceCommandRef command, QNStringRef key, QNTypeRef value);
// The argument, lent: a string, a number or another value; null when absent.
QNTypeRef QNDeviceCommandGetArgument(QNDeviceCommandRef command, QNStringRef key);
// Every argument, lent.
QNDictionaryRef QNDeviceCommandGetArgumentDictionary(QNDeviceCommandRef command);

void QNDeviceCommandSetData(QNDeviceCommandRef command, QNDataRef data);
// Lent; null when the command carries none.
QNDataRef QNDeviceCommandGetData(QNDeviceCommandRef command);

// The receipt, lent; every command has one (empty until the command is sent).
QNReceiptRef QNDeviceCommandGetReceipt(QNDeviceCommandRef command);

// How many responses answer `command` in full: one, or one a row for a whole chart ("Rows" of
// them when it names no "RowToScan"). A response with a code other than 0 is the last,
// whatever the count: a chart that fails or is cancelled ends with it.
int QNDeviceCommandGetResponseCount(QNDeviceCommandRef command);

QN_EXTERN_C_END
