#pragma once

#include "QuenraDevice/Object.h"

#include <cstdint>

namespace QuenraDevice {

// A framework data blob.
class Data
{
public:
    // Holds nothing: length() 0, bytes() null (an out-parameter of Command::data).
    Data() = default;
    // Keeps a Create result (QNDataCreate) as its one reference.
    explicit Data(QNDataRef owned) : mObject(Object<QNDataRef>::adopt(owned)) {}
    Data(Data&&) noexcept = default;
    Data& operator=(Data&&) noexcept = default;

    // A new heap Data with a copy of the bytes (creating reference kept and retained), or
    // null when the framework makes no object; the caller deletes it.
    static Data* createDataWithBytes(const void* bytes, unsigned long length);
    // The same, by value (holding nothing when the framework makes no object).
    static Data dataWithBytes(const void* bytes, unsigned long length);

    const void* bytes() const;
    std::uint32_t length() const;
    // Appends a copy; on a Data that holds nothing, a new blob is made first.
    void appendBytes(const void* bytes, unsigned long length);

    QNDataRef ref() const { return mObject.get(); }
    Object<QNDataRef>& object() { return mObject; }

private:
    Object<QNDataRef> mObject;
};

} // namespace QuenraDevice
