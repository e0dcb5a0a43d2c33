#include "QuenraDevice/RefObject.h"

#include "QuenraDevice/Hash.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace QuenraDevice {

namespace {

// Every type that has been made, for the look-ups by name. Types are never
// removed: they are statics that live as long as the process.
struct TypeRegistry
{
    std::mutex mutex;
    std::vector<const ObjectType*> types;
};

TypeRegistry& Registry()
{
    static TypeRegistry registry;
    return registry;
}

} // namespace

ObjectType::ObjectType(const char* name) : mName(name)
{
    TypeRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    registry.types.push_back(this);
}

const ObjectType* ObjectType::Find(const char* name)
{
    if (!name)
        return nullptr;
    TypeRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    for (const ObjectType* type : registry.types) {
        if (std::strcmp(type->name(), name) == 0)
            return type;
    }
    return nullptr;
}

long ObjectType::TotalLiveCount()
{
    TypeRegistry& registry = Registry();
    std::lock_guard<std::mutex> guard(registry.mutex);
    long total = 0;
    for (const ObjectType* type : registry.types)
        total += type->liveCount();
    return total;
}

RefObject::RefObject(const ObjectType& type) : mType(type)
{
    mType.mLiveCount.fetch_add(1, std::memory_order_relaxed);
}

RefObject::~RefObject()
{
    if (!mConstant)
        mType.mLiveCount.fetch_sub(1, std::memory_order_relaxed);
}

void RefObject::retain()
{
    if (!mConstant)
        mRefCount.fetch_add(1, std::memory_order_relaxed);
}

void RefObject::release()
{
    if (mConstant)
        return;
    // The last reference needs no atomic decrement: nobody else holds one to add to it.
    // acquire (and acq_rel): whatever a thread wrote to the object before giving its
    // reference back is visible to the thread that deletes it.
    if (mRefCount.load(std::memory_order_acquire) == 1 ||
        mRefCount.fetch_sub(1, std::memory_order_acq_rel) == 1)
        delete this;
}

long RefObject::retainCount() const
{
    return mConstant ? INT32_MAX : mRefCount.load(std::memory_order_relaxed);
}

void RefObject::makeConstant()
{
    if (mConstant)
        return;
    mConstant = true;
    mType.mLiveCount.fetch_sub(1, std::memory_order_relaxed);
}

bool RefObject::isEqual(const RefObject& other) const
{
    return this == &other;
}

std::int32_t RefObject::hash() const
{
    // Objects with identity are equal only to themselves; any fixed value keeps
    // equal objects on equal hashes, and this one is the same in every process.
    return HashText(mType.name());
}

RefObject* RefObject::copy()
{
    retain();
    return this;
}

std::string RefObject::description() const
{
    char text[96];
    std::snprintf(text, sizeof text, "<%s %p>", mType.name(), static_cast<const void*>(this));
    return text;
}

} // namespace QuenraDevice

using QuenraDevice::FromRef;
using QuenraDevice::RefObject;

QNTypeRef QNRetain(QNTypeRef object)
{
    if (object)
        FromRef(object)->retain();
    return object;
}

void QNRelease(QNTypeRef object)
{
    if (object)
        FromRef(object)->release();
}

QNTypeRef QNCopy(QNTypeRef object)
{
    if (!object)
        return nullptr;
    return static_cast<void*>(FromRef(object)->copy());
}

bool QNEqual(QNTypeRef a, QNTypeRef b)
{
    if (a == b)
        return true;
    if (!a || !b)
        return false;
    const RefObject* left = FromRef(a);
    const RefObject* right = FromRef(b);
    if (&left->type() != &right->type())
        return false;
    return left->isEqual(*right);
}

int32_t QNHash(QNTypeRef object)
{
    return object ? FromRef(object)->hash() : 0;
}

const char* QNGetTypeName(QNTypeRef object)
{
    return object ? FromRef(object)->type().name() : nullptr;
}

QNTypeRef __QNDynamicCastHelper(QNTypeRef object, const char* typeName)
{
    if (!object || !typeName)
        return nullptr;
    return std::strcmp(FromRef(object)->type().name(), typeName) == 0 ? object : nullptr;
}

QNStringRef QNCopyDescription(QNTypeRef object)
{
    const std::string text = object ? FromRef(object)->description() : std::string("(null)");
    return QNStringCreateWithBytes(text.data(), text.size());
}

void QNShow(QNTypeRef object)
{
    const std::string text = object ? FromRef(object)->description() : std::string("(null)");
    QNLogDebug("%s\n", text.c_str());
}

long QNDebugGetRetainCount(QNTypeRef object)
{
    return object ? FromRef(object)->retainCount() : 0;
}

long QNDebugGetLiveObjectCount(const char* typeName)
{
    if (!typeName)
        return QuenraDevice::ObjectType::TotalLiveCount();
    const QuenraDevice::ObjectType* type = QuenraDevice::ObjectType::Find(typeName);
    return type ? type->liveCount() : 0;
}
