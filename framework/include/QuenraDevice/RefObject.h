#pragma once

// The C++ side of the object model, for the framework's own kinds of objects.
//
// Every framework object is a RefObject. A kind of object is a subclass with one
// ObjectType, whose name is what __QNDynamicCastHelper matches; a new kind (device
// records, commands, ...) is added by subclassing RefObject with a type of its own:
//
//     class DeviceObject final : public RefObject {
//     public:
//         static const ObjectType& Type() { static const ObjectType type("QNDeviceRef"); return type; }
//         DeviceObject() : RefObject(Type()) {}
//     };
//     QNDeviceRef ref = ToRef<QNDeviceRef>(new DeviceObject);   // the creating reference
//     DeviceObject* device = ObjectCast<DeviceObject>(ref);     // null for another kind
//
// The reference count starts at 1 and the last QNRelease deletes the object.

#include "QuenraDevice/QNBase.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace QuenraDevice {

class ObjectType
{
public:
    // `name` must live for the whole process (a literal).
    explicit ObjectType(const char* name);
    ObjectType(const ObjectType&) = delete;
    ObjectType& operator=(const ObjectType&) = delete;

    const char* name() const { return mName; }
    long liveCount() const { return mLiveCount.load(std::memory_order_relaxed); }

    // The type registered under `name`, or null while no object of it was made.
    static const ObjectType* Find(const char* name);
    // The live objects of every registered type.
    static long TotalLiveCount();

private:
    friend class RefObject;
    const char* mName;
    mutable std::atomic<long> mLiveCount{0};
};

class RefObject
{
public:
    explicit RefObject(const ObjectType& type);
    virtual ~RefObject();
    RefObject(const RefObject&) = delete;
    RefObject& operator=(const RefObject&) = delete;

    const ObjectType& type() const { return mType; }

    void retain();
    void release();
    long retainCount() const;

    // Makes the object a constant: never freed, retain and release do nothing,
    // not counted as live. For objects kept for the life of the process.
    void makeConstant();
    bool isConstant() const { return mConstant; }

    // Value semantics; the defaults are those of an object with identity.
    // isEqual is called only with an object of the same type.
    virtual bool isEqual(const RefObject& other) const;
    virtual std::int32_t hash() const;
    // A copy with one reference for the caller; immutable kinds answer themselves, retained.
    virtual RefObject* copy();
    virtual std::string description() const;

private:
    const ObjectType& mType;
    std::atomic<long> mRefCount{1};
    bool mConstant = false;
};

// The handle of an object, as the C functions pass it.
template <class Ref> Ref ToRef(RefObject* object)
{
    return static_cast<Ref>(static_cast<void*>(object));
}

inline RefObject* FromRef(const void* ref)
{
    return static_cast<RefObject*>(const_cast<void*>(ref));
}

// The object behind `ref` when it is of kind T (T::Type()), else null.
template <class T> T* ObjectCast(const void* ref)
{
    RefObject* object = FromRef(ref);
    if (!object || &object->type() != &T::Type())
        return nullptr;
    return static_cast<T*>(object);
}

// Description of `ref` as an element of a container (strings quoted).
std::string DescribeElement(const RefObject& object);

} // namespace QuenraDevice
