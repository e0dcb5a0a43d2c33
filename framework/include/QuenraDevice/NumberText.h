#pragma once

// Numbers to and from text, always in the "C" locale (a point before the
// decimals, no grouping) whatever the process's locale: the texts travel between
// processes that may run under different users' locales.

#include <cstdint>
#include <string>
#include <string_view>

namespace QuenraDevice {

// The shortest text that reads back as exactly `value` ("0.1", "1e+20", "-0",
// "inf", "-inf", "nan").
std::string FormatDouble(double value);
std::string FormatInteger(std::int64_t value);

// Reads a real number from the start of `text` after blanks and an optional sign;
// what follows it is ignored. False (and `value` 0) when no number starts there.
// A number beyond the range of double reads as an infinity, one too small as 0.
bool ParseDouble(std::string_view text, double& value);
// Reads a decimal integer the same way, clamped to the 64-bit range.
bool ParseInteger(std::string_view text, std::int64_t& value);

// Whole-text readers, for values where "12abc" or " 12" must not pass for 12: the number
// is the whole text, nothing before or after it. An integer is an optional '-' and decimal
// digits within the type's range; a real is the "C" form of a finite number that the type
// holds ("0.5", ".5", "5e-1", "-2"; no hexadecimal, "inf" or "nan"). False, and `value`
// unchanged, for anything else.
bool ParseWholeInteger(std::string_view text, std::int64_t& value);
bool ParseWholeInt32(std::string_view text, std::int32_t& value);
bool ParseWholeFiniteDouble(std::string_view text, double& value);
bool ParseWholeFiniteFloat(std::string_view text, float& value);

} // namespace QuenraDevice
