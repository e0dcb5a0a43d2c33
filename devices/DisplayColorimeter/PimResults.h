#pragma once

// The colorimeter library's results in words, for the answers and log lines of the display
// colorimeters: one table, so that a refusal always says what went wrong.

#include <string>

namespace DisplayColorimeter {

// The sentence for a library result: a library code (negative), or a failed USB transfer's
// platform status cut to 16 bits (positive), with the number in brackets. Empty for 0.
std::string PimResultSentence(long result);

} // namespace DisplayColorimeter
