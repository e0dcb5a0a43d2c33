// Reads arbitrary text as numbers, as command arguments from clients are read.
// Whatever number is read must print and read back as the same number.

#include "QuenraDevice/NumberText.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    double value = 0;
    if (QuenraDevice::ParseDouble(text, value) && !std::isnan(value)) {
        double back = 0;
        if (!QuenraDevice::ParseDouble(QuenraDevice::FormatDouble(value), back) ||
            std::memcmp(&back, &value, sizeof value) != 0)
            std::abort();
    }

    std::int64_t integer = 0;
    if (QuenraDevice::ParseInteger(text, integer)) {
        std::int64_t back = 0;
        if (!QuenraDevice::ParseInteger(QuenraDevice::FormatInteger(integer), back) || back != integer)
            std::abort();
    }
    return 0;
}
