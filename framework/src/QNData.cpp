/*
 * Holds a byte buffer as a reference-counted framework object and exposes it through C functions
 * that create, read, append to and clear it. The DataObject class keeps the bytes in its own
 * vector and supplies the equality, hash, copy and description hooks of its base. Internal helpers
 * let other framework code create data from bytes or from a moved vector and read the bytes back.
 * The C functions go through ObjectCast, so a null or non-data reference gives an empty result or
 * no change rather than an error.
 */
#include "QuenraDevice/QNData.h"

#include "CoderObjects.h"
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/RefObject.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

namespace QuenraDevice {

namespace {

class DataObject final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNDataRef");
        return type;
    }

    DataObject() : RefObject(Type()) {}

    std::vector<unsigned char>& bytes() { return mBytes; }
    const std::vector<unsigned char>& bytes() const { return mBytes; }

    bool isEqual(const RefObject& other) const override
    {
        // Assumes `other` is a DataObject; two data objects are equal exactly when their byte
        // sequences are.
        return mBytes == static_cast<const DataObject&>(other).mBytes;
    }
    std::int32_t hash() const override
    {
        // The hash comes from the bytes alone, so equal data gives equal hashes.
        return static_cast<std::int32_t>(HashBytes(mBytes.data(), mBytes.size()));
    }

    // The new object gets its own vector, so appending to one later leaves the other as it was.
    RefObject* copy() override
    {
        auto* data = new DataObject;
        data->mBytes = mBytes;
        return data;
    }

    std::string description() const override
    {
        // Enough of the bytes to recognise them in a log.
        constexpr std::size_t kShown = 64;
        char head[64];
        // The prefix is at most a few dozen characters, so 64 leaves room for any size count.
        std::snprintf(head, sizeof head, "<QNData %zu bytes:", mBytes.size());
        std::string text = head;
        for (std::size_t i = 0; i < mBytes.size() && i < kShown; ++i) {
            char hex[4];
            // Each byte takes a space and two hex digits plus the terminator, four in all: 10
            // becomes " 0a".
            std::snprintf(hex, sizeof hex, " %02x", mBytes[i]);
            text += hex;
        }
        // With 100 bytes, the first 64 are listed and " ...>" marks that more follow.
        return text + (mBytes.size() > kShown ? " ...>" : ">");
    }

private:
    std::vector<unsigned char> mBytes;
};

} // namespace

const ObjectType& DataObjectType()
{
    return DataObject::Type();
}

const std::vector<unsigned char>& DataBytes(const RefObject& data)
{
    // Precondition: `data` must be a DataObject, because the cast is not checked.
    return static_cast<const DataObject&>(data).bytes();
}

RefObject* NewData(const unsigned char* bytes, std::size_t length)
{
    auto* data = new DataObject;
    try {
        data->bytes().assign(bytes, bytes + length);
    } catch (...) {
        // Drops the new object if copying the bytes throws, then passes the exception on.
        data->release();
        throw;
    }
    return data;
}

RefObject* NewDataTaking(std::vector<unsigned char>&& bytes)
{
    auto* data = new DataObject;
    // Moves the vector in without copying its bytes; the caller's vector is left moved-from.
    data->bytes() = std::move(bytes);
    return data;
}

} // namespace QuenraDevice

using QuenraDevice::DataObject;
using QuenraDevice::ObjectCast;

QNDataRef QNDataCreate(void)
{
    return QuenraDevice::ToRef<QNDataRef>(new DataObject);
}

QNDataRef QNDataCreateWithBytes(const void* bytes, unsigned long length)
{
    // A null pointer is accepted only with length 0, which gives empty data.
    if (!bytes && length)
        return nullptr;
    // The outer handler covers allocating the object itself, and the inner one covers the bytes.
    try {
        auto* data = new DataObject;
        const auto* first = static_cast<const unsigned char*>(bytes);
        try {
            data->bytes().assign(first, first + length);
        } catch (const std::bad_alloc&) {
            data->release();
            return nullptr;
        }
        return QuenraDevice::ToRef<QNDataRef>(data);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

const void* QNDataGetBytes(QNDataRef data)
{
    static const unsigned char kEmpty = 0;
    const DataObject* object = ObjectCast<DataObject>(data);
    // Never returns null: empty data or a non-data reference gives the address of a static byte.
    if (!object || object->bytes().empty())
        return &kEmpty;
    return object->bytes().data();
}

unsigned long QNDataGetLength(QNDataRef data)
{
    const DataObject* object = ObjectCast<DataObject>(data);
    // Gives 0 both for empty data and for a reference that is not data.
    return object ? object->bytes().size() : 0;
}

void QNDataAppendBytes(QNDataRef data, const void* bytes, unsigned long length)
{
    DataObject* object = ObjectCast<DataObject>(data);
    if (!object || !bytes || !length)
        return;
    const auto* first = static_cast<const unsigned char*>(bytes);
    try {
        std::vector<unsigned char>& own = object->bytes();
        // Checks whether the source lies inside this object's own buffer.
        if (!own.empty() && first >= own.data() && first < own.data() + own.size()) {
            // Bytes of this very object: growing it may move them, so copy them first.
            const std::vector<unsigned char> copy(first, first + length);
            own.insert(own.end(), copy.begin(), copy.end());
            return;
        }
        own.insert(own.end(), first, first + length);
    } catch (const std::bad_alloc&) {
        // Nothing is appended; the data keeps what it had.
    } catch (const std::length_error&) {
    }
}

void QNDataRemoveAllBytes(QNDataRef data)
{
    if (DataObject* object = ObjectCast<DataObject>(data))
        object->bytes().clear();
}
