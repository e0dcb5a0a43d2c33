#include "qnd/common/RefCountable.h"

#include <QuenraDevice/Utilities.h>

void RefCountable::retain()
{
    mRefCount.fetch_add(1, std::memory_order_relaxed);
}

void RefCountable::release()
{
    // The check uses the value this very subtraction saw, so two threads releasing the
    // last reference at once cannot both delete: the second one stops here.
    const std::int32_t previous = mRefCount.fetch_sub(1, std::memory_order_acq_rel);
    if (previous <= 0)
        QuenraDevice::FatalAssertion("mRefCount > 0 && \"Attempting to release a dead object!\"", __FILE__,
                                     __LINE__, __func__);
    if (previous == 1)
        delete this;
}
