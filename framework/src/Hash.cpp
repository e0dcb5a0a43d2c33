#include "QuenraDevice/Hash.h"

namespace QuenraDevice {

std::uint32_t HashBytes(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

} // namespace QuenraDevice
