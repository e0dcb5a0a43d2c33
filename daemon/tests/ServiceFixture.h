#pragma once

// Now in the test library (plugin/testing); this name stays only until the device
// folders include it from there.

#include "QuenraDevice/Testing/ServiceFixture.h"
