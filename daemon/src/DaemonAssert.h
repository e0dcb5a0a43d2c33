#pragma once

#include "QuenraDevice/QNLog.h"

#include <cstdlib>

// A broken invariant of the daemon is fatal: it names its condition and where it is.
#define QND_ASSERT(condition, text)                                                                          \
    do {                                                                                                     \
        if (!(condition)) {                                                                                  \
            QNLogError("Assertion failed: (%s), function %s, file %s, line %d.\n", text, __func__, __FILE__, \
                       __LINE__);                                                                            \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)
