#pragma once

#include <cstddef>

namespace QuenraDevice {

// Fills `bytes` from the kernel's random source; false when it cannot be read.
bool ReadRandomBytes(unsigned char* bytes, std::size_t size);

} // namespace QuenraDevice
