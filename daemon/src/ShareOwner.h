#pragma once

// Whom a share of the hub counts against: a local peer's uid, a remote client's identity
// (above every uid), an owner of another host or of one of its addresses (above those), or
// -1 for a peer the hub could not identify (see RelayAudience).

#include <cstdint>

using ShareOwner = std::int64_t;
