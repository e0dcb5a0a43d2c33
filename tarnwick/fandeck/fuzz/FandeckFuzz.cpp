// Fuzzes the fandeck extension reader and the image builder on arbitrary documents. Every image the builder
// returns must be self-consistent: its three sections and the records of its colour table fill it exactly.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tarnwick/fandeck/CxF3Fandeck.h"
#include "tarnwick/fandeck/FandeckBuilder.h"

namespace {

std::uint32_t u32(const std::vector<unsigned char>& b, std::size_t at)
{
    if (at + 4 > b.size())
        std::abort();
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

void checkImage(const std::vector<unsigned char>& image)
{
    if (image.size() < 20 || std::memcmp(image.data(), "fndk\0\0\2\0", 8) != 0)
        std::abort();
    std::size_t at = 8;
    std::size_t tableStart = 0, tableLength = 0;
    for (int section = 0; section < 3; ++section) {
        const std::uint32_t length = u32(image, at);
        at += 4;
        tableStart = at;
        tableLength = length;
        at += length;
        if (at > image.size())
            std::abort();
    }
    if (at != image.size())
        std::abort();
    // Colour table: six counts, the descriptors, then length-prefixed records filling the section exactly.
    const std::size_t records = std::size_t(u32(image, tableStart + 8)) + u32(image, tableStart + 12);
    std::size_t p = tableStart + 24 + 4 * std::size_t(u32(image, tableStart + 20));
    for (std::size_t r = 0; r < records; ++r)
        p += 4 + u32(image, p);
    if (p != tableStart + tableLength)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    lmx::elmx_error error = lmx::ELMX_OK;
    const Fandeck extension(text, &error);
    const std::vector<unsigned char> image = FandeckBuilder(text, "FUZZ-SKU");
    if (!image.empty())
        checkImage(image);
    return 0;
}
