#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QuenraDevice {

// A fixed hash (32-bit FNV-1a) so that every process and every build derives the
// same value from the same text: lock-file names and identifiers depend on it.
// std::hash is deliberately not used, its value is not stable across builds.
std::uint32_t HashBytes(const void* data, std::size_t size);

inline std::int32_t HashText(std::string_view text)
{
    return static_cast<std::int32_t>(HashBytes(text.data(), text.size()));
}

} // namespace QuenraDevice
