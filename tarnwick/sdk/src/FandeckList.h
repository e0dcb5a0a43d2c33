#pragma once

// The device's fandeck list (the GetFandecks payload): two bytes not
// interpreted, a 16-bit big-endian count, then per fandeck its file name,
// a state byte (0 disabled, 1 enabled, 2 preferred), seven more UTF-16
// texts and a 32-bit big-endian byte length.

#include "tarnwick/sdk/Tarnwick.h"

#include <cstddef>
#include <cstdint>
#include <functional>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// One fandeck of the list, texts as UTF-8 (internal to the interface).
struct sFandeckVersion
{
    char deviceFileName[TW_TextFieldSize];
    std::uint8_t enabled;
    char version[TW_TextFieldSize];
    char text3[TW_TextFieldSize];
    char text4[TW_TextFieldSize];
    char text5[TW_TextFieldSize];
    char FileID[TW_TextFieldSize];
    char SKU[TW_TextFieldSize];
    char fileName[TW_TextFieldSize];
    std::uint64_t byteLength;
};

// Reads the list's count and hands the first `limit` entries, in order, to
// `visit` with their state byte. Returns the count. An entry that runs past
// the data, or a text that is not UTF-16, raises: the entries before it
// have been visited.
unsigned WalkFandeckList(
    const std::uint8_t* data, std::size_t size, unsigned limit,
    const std::function<void(unsigned index, const sFandeckVersion& entry, std::uint8_t state)>& visit);

// TW_GetFandeckVersion (not exported): the whole list. With entries, *count
// is their capacity on the way in; out, how many were written.
TW_ResultType TW_GetFandeckVersion(TW_deviceHandleType handle, unsigned int* count, sFandeckVersion* entries);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
