#pragma once

#include "QuenraDevice/QNBase.h"

namespace QuenraDevice {

// Holds one reference-counted framework object. It owns one reference, and a second
// one when mOwnsCreateReference is set (a Create result that was retained once more).
// Not copyable: a copy would give the same references back twice. A move leaves the
// source holding nothing.
template <typename T> class Object
{
public:
    Object() = default;
    // Takes `ref` as it is: one reference, or two with `ownsCreateReference`.
    Object(T ref, bool ownsCreateReference) : mOwnsCreateReference(ref && ownsCreateReference), mRef(ref) {}
    ~Object() { clear(); }

    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    Object(Object&& other) noexcept : mOwnsCreateReference(other.mOwnsCreateReference), mRef(other.mRef)
    {
        other.mRef = nullptr;
        other.mOwnsCreateReference = false;
    }
    Object& operator=(Object&& other) noexcept
    {
        if (this != &other) {
            clear();
            mRef = other.mRef;
            mOwnsCreateReference = other.mOwnsCreateReference;
            other.mRef = nullptr;
            other.mOwnsCreateReference = false;
        }
        return *this;
    }

    // A Create result kept as the one reference.
    static Object adopt(T ref) { return Object(ref, false); }
    // A lent reference, retained once.
    static Object borrow(T ref) { return Object(static_cast<T>(QNRetain(ref)), false); }
    // A Create result retained once more (two references).
    static Object createRetained(T ref) { return Object(static_cast<T>(QNRetain(ref)), true); }

    // Gives back what is held (by its own flag), then holds `ref` retained, flag clear.
    void takeBorrowed(T ref)
    {
        QNRetain(ref);
        clear();
        mRef = ref;
    }
    // Gives back what is held.
    void clear()
    {
        if (mRef) {
            T ref = mRef;
            const bool twice = mOwnsCreateReference;
            mRef = nullptr;
            mOwnsCreateReference = false;
            QNRelease(ref);
            if (twice)
                QNRelease(ref);
        }
    }

    T get() const { return mRef; }
    bool ownsCreateReference() const { return mOwnsCreateReference; }
    explicit operator bool() const { return mRef != nullptr; }

private:
    bool mOwnsCreateReference = false;
    T mRef = nullptr;
};

} // namespace QuenraDevice
