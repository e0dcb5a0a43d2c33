#pragma once

// The instrument records the daemon's own center holds, as its plug-ins posted them: a running
// plug-in's record may name its instrument otherwise than its bundle does.

#include <optional>
#include <string>
#include <vector>

namespace qndd {

struct CenterRecord
{
    std::string path;
    std::optional<std::string> name; // none when the record names none
};

// Every record, in the center's order.
std::vector<CenterRecord> CenterRecords();

} // namespace qndd
