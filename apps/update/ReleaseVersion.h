#pragma once

// Release versions are dotted decimal numbers ("1.10.2"); they order numerically, part
// by part, with missing parts counting as 0 ("1.2" equals "1.2.0").

#include <string>

namespace QuenraUpdate {

// True for one or more runs of decimal digits separated by single dots.
bool IsDottedVersion(const std::string& version);

// Below zero when `a` is older than `b`, zero when equal, above zero when newer.
// Both must be dotted versions; numbers of any length compare exactly.
int CompareVersions(const std::string& a, const std::string& b);

} // namespace QuenraUpdate
