/*
 * Validates dotted numeric versions and orders them part by part. Each part loses its leading
 * zeros and is compared first by length, then as text, so numbers of any size order correctly
 * without conversion. A missing trailing part counts as zero.
 */
#include "ReleaseVersion.h"

#include <cctype>
#include <vector>

namespace QuenraUpdate {

namespace {

std::vector<std::string> parts(const std::string& version)
{
    std::vector<std::string> numbers(1);
    for (char c : version) {
        if (c == '.')
            numbers.emplace_back();
        else
            numbers.back() += c;
    }
    // Leading zeros carry no value; compared as text, equal-length numbers then order
    // as numbers do, however long they are.
    for (std::string& number : numbers) {
        const auto first = number.find_first_not_of('0');
        number = first == std::string::npos ? std::string() : number.substr(first);
    }
    return numbers;
}

} // namespace

bool IsDottedVersion(const std::string& version)
{
    bool digitBefore = false;
    for (char c : version) {
        if (c == '.') {
            if (!digitBefore)
                return false;
            digitBefore = false;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            digitBefore = true;
        } else {
            return false;
        }
    }
    // Only digits are allowed, with no empty parts: "1.2" passes, while "", "1.", ".1" and "1..2"
    // fail.
    return digitBefore;
}

int CompareVersions(const std::string& a, const std::string& b)
{
    const std::vector<std::string> left = parts(a);
    const std::vector<std::string> right = parts(b);
    // Example: for "1.10" against "1.9", the first parts are equal, then "10" is longer than "9",
    // so the answer is 1.
    for (size_t i = 0; i < left.size() || i < right.size(); ++i) {
        const std::string& x = i < left.size() ? left[i] : std::string();
        const std::string& y = i < right.size() ? right[i] : std::string();
        if (x.size() != y.size())
            return x.size() < y.size() ? -1 : 1;
        if (const int order = x.compare(y); order != 0)
            return order < 0 ? -1 : 1;
    }
    return 0;
}

} // namespace QuenraUpdate
