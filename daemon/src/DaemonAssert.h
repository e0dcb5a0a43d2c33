#pragma once

#include "QuenraDevice/Utilities.h"

// A broken invariant of the daemon is fatal; the message is the invariant's own text.
#define QND_ASSERT(condition, text)                                                                          \
    ((condition) ? static_cast<void>(0) : ::QuenraDevice::FatalAssertion(text, __FILE__, __LINE__, __func__))
