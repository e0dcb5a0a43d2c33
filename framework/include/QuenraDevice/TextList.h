#pragma once

// Lists written as one text, their items apart by a separator (an SDK's ";" lists).

#include <string>
#include <string_view>
#include <vector>

namespace QuenraDevice {

// The items of `text` between `separator`s, in order. The separator ends an item, so an
// empty text is no item and a separator at the end adds none ("a;b;" is "a", "b"); an
// empty item elsewhere is kept ("a;;b" is "a", "", "b"; ";a" is "", "a").
std::vector<std::string> SplitList(std::string_view text, char separator);

} // namespace QuenraDevice
