#pragma once

#include <cstddef>
#include <string>

namespace QuenraDevice {

// Checks bytes from outside before the property-list parser sees them: that they
// are a binary property list ("bplist00") whose every object lies inside the
// bytes and is of a kind the coder maps (booleans, integers up to 64 bits, 4- and
// 8-byte reals, data, strings without NUL, arrays, dictionaries with string keys),
// nested no deeper than `maxDepth`, with no container reached twice (which rules
// out cycles and the exponential growth of shared sub-graphs). The parser recurses
// and expands shared objects on its own, so these limits are kept here.
// Answers an empty text when the bytes pass, else what is wrong with them.
std::string CheckBinaryPropertyList(const unsigned char* bytes, std::size_t length, unsigned maxDepth);

} // namespace QuenraDevice
