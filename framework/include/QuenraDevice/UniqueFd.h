#pragma once

// The framework's name for the one descriptor owner (qnd/UniqueFd.h, below every library).

#include "qnd/UniqueFd.h"

namespace QuenraDevice {

using UniqueFd = qnd::UniqueFd;

} // namespace QuenraDevice
