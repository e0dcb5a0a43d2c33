#include "QuenraDevice/NumberText.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <string>

namespace QuenraDevice {

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Skips blanks and reads an optional sign; answers the rest.
std::string_view SkipToDigits(std::string_view text, bool& negative)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i]))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    return text.substr(i);
}

// Numbers beyond the range of double: from_chars reports them without a value, so
// they are read once more with strtod in a "C" locale of their own, which gives
// the infinity or the zero of the C library.
double ReadOutOfRange(const char* first, const char* last)
{
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (!cLocale)
        return 0;
    const std::string digits(first, last);
    return strtod_l(digits.c_str(), nullptr, cLocale);
}

} // namespace

std::string FormatDouble(double value)
{
    char text[64];
    // Without a format, to_chars writes the shortest text that reads back as the
    // same value, and it never looks at the locale.
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string FormatInteger(std::int64_t value)
{
    char text[32];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

bool ParseDouble(std::string_view text, double& value)
{
    value = 0;
    bool negative = false;
    const std::string_view digits = SkipToDigits(text, negative);
    // A second sign ("+-1") is no number.
    if (digits.empty() || digits[0] == '-' || digits[0] == '+')
        return false;
    const char* first = digits.data();
    const char* last = first + digits.size();
    double parsed = 0;
    const std::from_chars_result result = std::from_chars(first, last, parsed, std::chars_format::general);
    if (result.ec == std::errc::result_out_of_range)
        parsed = ReadOutOfRange(first, result.ptr);
    else if (result.ec != std::errc())
        return false;
    value = negative ? -parsed : parsed;
    return true;
}

bool ParseInteger(std::string_view text, std::int64_t& value)
{
    value = 0;
    bool negative = false;
    const std::string_view digits = SkipToDigits(text, negative);
    std::size_t i = 0;
    // Accumulated as a negative number: its range holds the most negative value.
    std::int64_t accumulated = 0;
    bool overflow = false;
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i) {
        const int digit = digits[i] - '0';
        if (accumulated < (kMin + digit) / 10)
            overflow = true;
        if (!overflow)
            accumulated = accumulated * 10 - digit;
    }
    if (i == 0)
        return false;
    if (overflow)
        value = negative ? kMin : std::numeric_limits<std::int64_t>::max();
    else if (negative)
        value = accumulated;
    else
        value = accumulated == kMin ? std::numeric_limits<std::int64_t>::max() : -accumulated;
    return true;
}

namespace {

template <typename Integer> bool ParseWhole(std::string_view text, Integer& value)
{
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    Integer parsed = 0;
    const std::from_chars_result result = std::from_chars(first, last, parsed);
    if (result.ec != std::errc() || result.ptr != last)
        return false;
    value = parsed;
    return true;
}

} // namespace

bool ParseWholeInteger(std::string_view text, std::int64_t& value)
{
    return ParseWhole(text, value);
}

bool ParseWholeInt32(std::string_view text, std::int32_t& value)
{
    return ParseWhole(text, value);
}

bool ParseWholeFiniteDouble(std::string_view text, double& value)
{
    if (text.empty())
        return false;
    const char* first = text.data();
    const char* last = first + text.size();
    double parsed = 0;
    // from_chars reads the "C" form whatever the process's locale.
    const std::from_chars_result result = std::from_chars(first, last, parsed, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != last || !std::isfinite(parsed))
        return false;
    value = parsed;
    return true;
}

bool ParseWholeFiniteFloat(std::string_view text, float& value)
{
    double parsed = 0;
    if (!ParseWholeFiniteDouble(text, parsed) || std::fabs(parsed) > std::numeric_limits<float>::max())
        return false;
    value = static_cast<float>(parsed);
    return true;
}

} // namespace QuenraDevice
