/*
 * Implements the framework's reference-counted array: ArrayObject keeps a vector of element
 * pointers and owns one reference to each, and the public QNArray functions reach it through
 * ObjectCast, doing nothing or returning 0, -1 or null when that yields no array. NewArray and
 * ArrayAppendTaking let internal code build arrays from values it has already retained, while
 * QNArrayAppendValue and its siblings retain the caller's value themselves. Removal, replacement
 * and destruction each release the one reference the array held for that element.
 */
#include "QuenraDevice/QNArray.h"

#include "CoderObjects.h"
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/RefObject.h"

#include <cstdint>
#include <vector>

namespace QuenraDevice {

namespace {

class ArrayObject final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNArrayRef");
        return type;
    }

    ArrayObject() : RefObject(Type()) {}

    ~ArrayObject() override { removeAll(); }

    std::vector<RefObject*>& values() { return mValues; }
    const std::vector<RefObject*>& values() const { return mValues; }

    void removeAll()
    {
        // The vector is emptied before any element is released, so code run by a release sees an
        // empty array rather than pointers that are being freed.
        std::vector<RefObject*> values;
        values.swap(mValues);
        for (RefObject* value : values)
            value->release();
    }

    bool isEqual(const RefObject& other) const override
    {
        const auto& that = static_cast<const ArrayObject&>(other);
        if (mValues.size() != that.mValues.size())
            return false;
        for (std::size_t i = 0; i < mValues.size(); ++i) {
            if (!QNEqual(mValues[i], that.mValues[i]))
                return false;
        }
        return true;
    }

    std::int32_t hash() const override
    {
        // The elements' hashes as little-endian bytes whatever the machine, so that
        // every build agrees.
        std::vector<unsigned char> bytes;
        // Each element adds four bytes: a hash of 0x01020304 adds 04 03 02 01, so the result
        // depends on element order as well as on the elements.
        bytes.reserve(mValues.size() * 4);
        for (const RefObject* value : mValues) {
            const auto hash = static_cast<std::uint32_t>(value->hash());
            for (int shift = 0; shift < 32; shift += 8)
                bytes.push_back(static_cast<unsigned char>(hash >> shift));
        }
        return static_cast<std::int32_t>(HashBytes(bytes.data(), bytes.size()));
    }

    RefObject* copy() override
    {
        // A deep copy: each element is copied in turn, and the new array owns those copies rather
        // than sharing the originals.
        auto* array = new ArrayObject;
        array->mValues.reserve(mValues.size());
        for (RefObject* value : mValues)
            array->mValues.push_back(value->copy());
        return array;
    }

    std::string description() const override
    {
        // Two elements a and b give "( a, b )": the first gets a leading space, later ones a
        // comma, and the close adds " )"; an empty array gives "()".
        std::string text = "(";
        for (std::size_t i = 0; i < mValues.size(); ++i)
            text += (i ? ", " : " ") + DescribeElement(*mValues[i]);
        return text + (mValues.empty() ? ")" : " )");
    }

private:
    std::vector<RefObject*> mValues;
};

} // namespace

const ObjectType& ArrayObjectType()
{
    return ArrayObject::Type();
}

const std::vector<RefObject*>& ArrayValues(const RefObject& array)
{
    return static_cast<const ArrayObject&>(array).values();
}

RefObject* NewArray(std::size_t capacity)
{
    auto* array = new ArrayObject;
    try {
        // If reserving throws, the new array is released before the exception propagates, so
        // nothing leaks.
        array->values().reserve(capacity);
    } catch (...) {
        array->release();
        throw;
    }
    return array;
}

void ArrayAppendTaking(RefObject& array, RefObject* value)
{
    try {
        // The array takes over the caller's reference to value; if push_back throws, that
        // reference is released here, so the caller never releases it afterwards in either case.
        static_cast<ArrayObject&>(array).values().push_back(value);
    } catch (...) {
        value->release();
        throw;
    }
}

} // namespace QuenraDevice

using QuenraDevice::ArrayObject;
using QuenraDevice::FromRef;
using QuenraDevice::ObjectCast;
using QuenraDevice::RefObject;

namespace {

// The value at `index` when the array has one there.
bool InRange(const ArrayObject* array, long index, bool endAllowed)
{
    // Negative indexes are rejected before the unsigned cast, which would otherwise turn -1 into a
    // huge position.
    if (!array || index < 0)
        return false;
    const auto count = static_cast<unsigned long>(array->values().size());
    const auto position = static_cast<unsigned long>(index);
    // With endAllowed, position == count also passes, the slot just past the end that insertion
    // uses: in a three-element array, 3 is valid for insertion but not for reading.
    return endAllowed ? position <= count : position < count;
}

} // namespace

QNArrayRef QNArrayCreate(void)
{
    return QuenraDevice::ToRef<QNArrayRef>(new ArrayObject);
}

long QNArrayGetCount(QNArrayRef array)
{
    const ArrayObject* object = ObjectCast<ArrayObject>(array);
    return object ? static_cast<long>(object->values().size()) : 0;
}

QNTypeRef QNArrayGetValueAtIndex(QNArrayRef array, long index)
{
    ArrayObject* object = ObjectCast<ArrayObject>(array);
    if (!InRange(object, index, false))
        return nullptr;
    return object->values()[static_cast<std::size_t>(index)];
}

long QNArrayGetFirstIndexOfValue(QNArrayRef array, QNTypeRef value)
{
    const ArrayObject* object = ObjectCast<ArrayObject>(array);
    if (!object || !value)
        return -1;
    const auto& values = object->values();
    // Matching uses QNEqual rather than pointer identity, so an equal but distinct object counts
    // as found; the lowest matching index is returned.
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (QNEqual(values[i], value))
            return static_cast<long>(i);
    }
    return -1;
}

void QNArrayAppendValue(QNArrayRef array, QNTypeRef value)
{
    ArrayObject* object = ObjectCast<ArrayObject>(array);
    if (!object || !value)
        return;
    // The retain gives the array its own reference; the caller keeps theirs and must still release
    // it.
    object->values().push_back(FromRef(value));
    QNRetain(value);
}

void QNArrayInsertValueAtIndex(QNArrayRef array, long index, QNTypeRef value)
{
    ArrayObject* object = ObjectCast<ArrayObject>(array);
    if (!value || !InRange(object, index, true))
        return;
    auto& values = object->values();
    values.insert(values.begin() + index, FromRef(value));
    QNRetain(value);
}

void QNArraySetValueAtIndex(QNArrayRef array, long index, QNTypeRef value)
{
    ArrayObject* object = ObjectCast<ArrayObject>(array);
    if (!value || !InRange(object, index, false))
        return;
    // Retain first: the new value may be the one it replaces.
    QNRetain(value);
    RefObject* old = object->values()[static_cast<std::size_t>(index)];
    object->values()[static_cast<std::size_t>(index)] = FromRef(value);
    old->release();
}

void QNArrayRemoveValueAtIndex(QNArrayRef array, long index)
{
    ArrayObject* object = ObjectCast<ArrayObject>(array);
    if (!InRange(object, index, false))
        return;
    auto& values = object->values();
    RefObject* old = values[static_cast<std::size_t>(index)];
    // The element leaves the vector before its release, as in removeAll, so a release never sees
    // it still stored.
    values.erase(values.begin() + index);
    old->release();
}

void QNArrayRemoveAllValues(QNArrayRef array)
{
    if (ArrayObject* object = ObjectCast<ArrayObject>(array))
        object->removeAll();
}
