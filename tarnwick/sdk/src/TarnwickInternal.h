#pragma once

// What the interface's functions share beyond the frame: the framed bodies
// of the sized and unsized option and information reads, and the argument
// checks.

#include "tarnwick/sdk/Tarnwick.h"

#include <cstddef>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// TW_GetOption and TW_GetInfo under the exported name `function`, copying at
// most `size` bytes (terminator included).
TW_ResultType GetOptionInto(const char* function, const char* xKey, char* buffer, std::size_t size);
TW_ResultType GetInfoInto(const char* function, TW_deviceHandleType handle, const char* xKey,
                          unsigned char* buffer, std::size_t size);

// Raises 0x3005 "<name> must not be null" for a null pointer.
void RequireNotNull(const void* pointer, const char* name);
// Raises 0x3005 for a null or empty key.
void RequireKey(const char* xKey);
// Raises 0x3005 for a null buffer or a size of 0.
void RequireBuffer(const void* buffer, std::size_t size);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
