#pragma once

// Owns one framework reference (a Create or Copy result) and releases it when it goes.

#include "QuenraDevice/QNBase.h"

#include <utility>

template <class Ref> class QNHolder
{
public:
    QNHolder() = default;
    explicit QNHolder(Ref ref) : mRef(ref) {}
    ~QNHolder() { reset(); }
    QNHolder(QNHolder&& other) noexcept : mRef(std::exchange(other.mRef, nullptr)) {}
    QNHolder& operator=(QNHolder&& other) noexcept
    {
        if (this != &other) {
            reset();
            mRef = std::exchange(other.mRef, nullptr);
        }
        return *this;
    }
    QNHolder(const QNHolder&) = delete;
    QNHolder& operator=(const QNHolder&) = delete;

    // Takes another reference on a lent object.
    static QNHolder Retained(Ref ref)
    {
        if (ref)
            QNRetain(ref);
        return QNHolder(ref);
    }

    Ref get() const { return mRef; }
    explicit operator bool() const { return mRef != nullptr; }
    void reset(Ref ref = nullptr)
    {
        if (mRef)
            QNRelease(mRef);
        mRef = ref;
    }
    Ref release() { return std::exchange(mRef, nullptr); }

private:
    Ref mRef = nullptr;
};
