/*
 * Reference-counted owner of one heap object: every copy shares one heap counter, and the last
 * copy to be released deletes both the object and the counter. A default-constructed pointer owns
 * nothing and has no counter.
 */
#pragma once

// Shared ownership with a counter of its own. The count is a plain signed
// 16-bit number: one thread at a time, and fewer than 32,768 copies.

#include "tarnwick/utilities/ExceptionTranslator.h"

#include <cstdint>
#include <utility>

namespace Orvesta::Utilities::Tools {

template <class T> class SmartPointer
{
public:
    SmartPointer() = default;
    // A counter of 1 is allocated even when object is null, so a null pointer made here still
    // counts its copies.
    explicit SmartPointer(T* object) : mObject(object), mCount(new std::int16_t(1)) {}
    SmartPointer(const SmartPointer& other) : mObject(other.mObject), mCount(other.mCount)
    {
        if (mCount)
            ++*mCount;
    }
    // Copy-and-swap: other's count is raised before this pointer's old state moves into copy, and
    // copy's destructor releases that old state, so self-assignment leaves the count unchanged.
    SmartPointer& operator=(const SmartPointer& other)
    {
        SmartPointer copy(other);
        swap(copy);
        return *this;
    }
    ~SmartPointer() { release(); }

    T* operator->() const
    {
        TW_BOUNDARY_BEGIN
        if (!mObject)
            throw Exceptions::NullPointerException(mObject, TW_STACK_TRACE_ENTRY());
        return mObject;
        TW_BOUNDARY_END
    }
    T* get() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

    void swap(SmartPointer& other) noexcept
    {
        std::swap(mObject, other.mObject);
        std::swap(mCount, other.mCount);
    }

private:
    void release()
    {
        if (mCount && --*mCount == 0) {
            delete mObject;
            delete mCount;
        }
        mObject = nullptr;
        mCount = nullptr;
    }

    T* mObject = nullptr;
    std::int16_t* mCount = nullptr;
};

} // namespace Orvesta::Utilities::Tools
