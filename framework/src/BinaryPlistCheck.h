#pragma once

#include <cstddef>
#include <string>

namespace QuenraDevice {

// Checks bytes from outside before a property-list parser sees them, with the rules of
// BinaryPlistReader.h (the parser recurses and expands shared objects on its own, so these
// limits are kept here). Answers an empty text when the bytes pass, else what is wrong with them.
std::string CheckBinaryPropertyList(const unsigned char* bytes, std::size_t length, unsigned maxDepth);

} // namespace QuenraDevice
