/*
 * Splits text at every separator into a vector of pieces: empty pieces between adjacent separators
 * are kept, but a trailing separator adds no final empty piece, and empty text gives no pieces.
 */
#include "QuenraDevice/TextList.h"

namespace QuenraDevice {

std::vector<std::string> SplitList(std::string_view text, char separator)
{
    std::vector<std::string> items;
    std::string_view::size_type start = 0;
    // Traced for "a,,b,": the pieces are "a", "" and "b", and start then reaches the size, so the
    // loop ends.
    while (start < text.size()) {
        const std::string_view::size_type end = text.find(separator, start);
        if (end == std::string_view::npos) {
            items.emplace_back(text.substr(start));
            break;
        }
        items.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

} // namespace QuenraDevice
