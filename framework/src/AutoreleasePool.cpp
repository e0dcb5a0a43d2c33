#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/RefObject.h"

#include <algorithm>
#include <vector>

namespace QuenraDevice {

namespace {

class AutoreleasePool;

// The pools of one thread, innermost last, and the thread's default pool for
// objects autoreleased while no pool is open (drained by the run loop after each
// turn and when the thread ends).
struct ThreadPools
{
    std::vector<AutoreleasePool*> open;
    std::vector<RefObject*> defaultPool;

    ~ThreadPools() { Drain(defaultPool); }

    static void Drain(std::vector<RefObject*>& objects)
    {
        // A released object may autorelease others into the same list while it
        // dies, so the list is taken away before its objects are released.
        while (!objects.empty()) {
            std::vector<RefObject*> draining;
            draining.swap(objects);
            for (RefObject* object : draining)
                object->release();
        }
    }
};

ThreadPools& CurrentThreadPools()
{
    thread_local ThreadPools pools;
    return pools;
}

class AutoreleasePool final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNAutoreleasePoolRef");
        return type;
    }

    AutoreleasePool() : RefObject(Type()), mThreadPools(CurrentThreadPools())
    {
        mThreadPools.open.push_back(this);
    }

    ~AutoreleasePool() override
    {
        // Leave the stack first: what dies while the pool drains goes to the
        // pool around this one.
        auto& open = mThreadPools.open;
        open.erase(std::remove(open.begin(), open.end(), this), open.end());
        ThreadPools::Drain(mObjects);
    }

    void add(RefObject* object) { mObjects.push_back(object); }

private:
    ThreadPools& mThreadPools;
    std::vector<RefObject*> mObjects;
};

} // namespace

} // namespace QuenraDevice

using QuenraDevice::AutoreleasePool;
using QuenraDevice::CurrentThreadPools;

QNTypeRef QNAutorelease(QNTypeRef object)
{
    if (!object)
        return nullptr;
    QuenraDevice::RefObject* refObject = QuenraDevice::FromRef(object);
    auto& pools = CurrentThreadPools();
    if (pools.open.empty())
        pools.defaultPool.push_back(refObject);
    else
        pools.open.back()->add(refObject);
    return object;
}

QNAutoreleasePoolRef QNAutoreleasePoolCreate(void)
{
    return QuenraDevice::ToRef<QNAutoreleasePoolRef>(new AutoreleasePool);
}

void QNAutoreleasePoolDrainDefault(void)
{
    QuenraDevice::ThreadPools::Drain(CurrentThreadPools().defaultPool);
}
