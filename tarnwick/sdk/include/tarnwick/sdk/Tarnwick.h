#pragma once

// The exported TW_ interface of the tarnwick SDK. Every function answers a
// TW_ResultType (TW_GetDeviceCount a count); none lets an exception out. The
// last failure is kept as the options "LastError", "LastErrorText" and
// "LastErrorNumber". Calls may come from several threads: the interface
// serialises them.

#include "tarnwick/core/TWTypes.h"

#include <cstddef>
#include <cstdint>

#define TW_EXPORT __attribute__((visibility("default")))

extern "C" {

// 1 to 10 name a slot of the handle table; 0 is no handle.
typedef std::uint32_t TW_deviceHandleType;

// Called on the failing call's thread: function name, result, exception text, user pointer.
typedef void (*TW_ErrorCallback)(const char* function, TW_ResultType result, const char* text, void* user);

// Buffer size of the unsized TW_GetOption and TW_GetInfo, terminator included.
enum
{
    TW_DefaultAnswerSize = 4096
};

// Error handler
TW_EXPORT TW_ResultType TW_AddErrorHandler(TW_ErrorCallback xCallback, void* user);
TW_EXPORT TW_ResultType TW_RemoveErrorHandler(TW_ErrorCallback xCallback);

// Device handles and device messages
TW_EXPORT int TW_GetDeviceCount(void);
TW_EXPORT TW_ResultType TW_OpenDevice(unsigned int index, int* handle);
TW_EXPORT TW_ResultType TW_CloseDevice(TW_deviceHandleType handle);
TW_EXPORT TW_ResultType TW_EnableDeviceInterrupt(TW_deviceHandleType handle, bool xEnable);
TW_EXPORT TW_ResultType TW_AddDeviceMessageHandler(TW_DeviceMessageCallback xCallback, void* user);
TW_EXPORT TW_ResultType TW_RemoveDeviceMessageHandler(TW_DeviceMessageCallback xCallback);

// Options and device information. The unsized forms copy at most
// TW_DefaultAnswerSize bytes; longer answers are cut at a character boundary.
TW_EXPORT TW_ResultType TW_SetOption(const char* xKey, const char* xValue);
TW_EXPORT TW_ResultType TW_GetOption(const char* xKey, char* buffer);
TW_EXPORT TW_ResultType TW_GetOptionEx(const char* xKey, char* buffer, std::size_t size);
TW_EXPORT TW_ResultType TW_GetInfo(TW_deviceHandleType handle, const char* xKey, unsigned char* buffer);
TW_EXPORT TW_ResultType TW_GetInfoEx(TW_deviceHandleType handle, const char* xKey, unsigned char* buffer,
                                     std::size_t size);

} // extern "C"

// Exported under its type-encoded name.
TW_EXPORT TW_ResultType TW_IsConnected();
