#pragma once

// The process-wide state of the interface unit, guarded by the interface lock.

#include "tarnwick/sdk/Tarnwick.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

constexpr std::size_t kHandleCount = 10;
// The interface's own buffer for short device answers (TW_EnableDeviceInterrupt).
constexpr std::size_t kShortAnswerSize = 264;

// Device-type names by handle - 1; empty when free.
extern std::array<std::string, kHandleCount> sHandle;
// The last result that many functions store before returning it.
extern TW_ResultType result;
// The last raw device status word.
extern std::uint16_t eResult;
// The answer buffer TW_EnableDeviceInterrupt hands to TW_GetInfo.
extern std::array<unsigned char, kShortAnswerSize> sInfo;

// The slot of a handle, or nullptr outside 1 to 10 (0 wraps to a huge index).
std::string* HandleSlot(TW_deviceHandleType handle);

// The interface's status-word table; unlike the core's, 0x3327 is no success here.
TW_ResultType getResult(std::uint16_t status);

// Copies `answer` with its terminator into `buffer` of `size` bytes (size > 0):
// a longer answer is cut at a UTF-8 character boundary.
void CopyAnswer(const std::string& answer, char* buffer, std::size_t size);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
