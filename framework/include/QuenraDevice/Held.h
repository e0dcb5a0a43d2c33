#pragma once

// The one holder of a framework reference for every process: it owns one reference (a
// Create or Copy result, or one of its own on a lent object) and releases it when it goes.

#include "QuenraDevice/QNBase.h"

#include <utility>

namespace QuenraDevice {

// One owned reference to a framework object.
template <class Ref> class Held
{
public:
    Held() = default;
    // Takes over a reference the caller owns (a Create or Copy result).
    explicit Held(Ref owned) : mRef(owned) {}
    // Takes over a reference the caller owns (a Create or Copy result).
    static Held Adopt(Ref ref)
    {
        Held held;
        held.mRef = ref;
        return held;
    }
    // Adds a reference of its own.
    static Held Retain(Ref ref)
    {
        if (ref)
            QNRetain(ref);
        return Adopt(ref);
    }
    ~Held() { QNRelease(mRef); }
    Held(const Held& other) : mRef(other.mRef) { QNRetain(mRef); }
    Held(Held&& other) noexcept : mRef(std::exchange(other.mRef, nullptr)) {}
    Held& operator=(Held other) noexcept
    {
        std::swap(mRef, other.mRef);
        return *this;
    }
    Ref get() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }
    // Gives up the reference to the caller.
    Ref take() { return std::exchange(mRef, nullptr); }
    // Releases what it holds and takes over `owned`.
    void reset(Ref owned = nullptr) { QNRelease(std::exchange(mRef, owned)); }

private:
    Ref mRef = nullptr;
};

} // namespace QuenraDevice
