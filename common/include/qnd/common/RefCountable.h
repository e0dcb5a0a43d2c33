#pragma once

#include <atomic>
#include <cstdint>

// Intrusive reference count of shared objects (hub connections, the plug-in base class,
// run-loop performers). An object starts with one reference, its creator's; the last
// release() destroys it through its virtual destructor.
class RefCountable
{
public:
    virtual ~RefCountable() = default;
    // Any thread.
    virtual void retain();
    // Any thread. Releasing an object that has no reference left is fatal: it means a
    // double release somewhere, and going on would free memory twice.
    virtual void release();

protected:
    // Derived classes of older code set mRefCount to 1 themselves; starting at 1 here
    // makes that a no-op and keeps a class that forgets it correct.
    RefCountable() = default;
    // A copy is a new object with its own single reference.
    RefCountable(const RefCountable&) : mRefCount(1) {}
    RefCountable& operator=(const RefCountable&) { return *this; }

    std::atomic<std::int32_t> mRefCount{1};
};
