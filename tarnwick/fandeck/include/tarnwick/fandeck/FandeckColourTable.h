// The colour-table section of the fandeck image: one record per sample, in page order, and one per
// ingredient, all with the fields its descriptors announce.
#pragma once

#include <string>
#include <vector>

// Viewing-condition id (1 to 9) of a colour value's ColorSpecification text.
unsigned getViewingId(const std::string& colorSpecification);

// The ids of ExcludeFromMatching: the words of the text, separated by any white space.
std::vector<std::string> parse(const std::string& text);

// Whether `list` holds `colorId` exactly (byte-wise, whole text).
bool toExclude(const std::string& colorId, const std::vector<std::string>& list);
