/*
 * Keeps a per-thread count of the levels of the shared recursive mutex this thread holds, so that
 * Release can drop every level for a wait and take the same number back afterwards.
 */
#include "InterfaceLock.h"

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {
thread_local int tDepth = 0;
}

std::recursive_mutex& InterfaceLock::Mutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

InterfaceLock::InterfaceLock()
{
    Mutex().lock();
    ++tDepth;
}

InterfaceLock::~InterfaceLock()
{
    --tDepth;
    Mutex().unlock();
}

InterfaceLock::Release::Release() : mDepth(tDepth)
{
    for (int level = 0; level < mDepth; ++level)
        Mutex().unlock();
    tDepth = 0;
}

InterfaceLock::Release::~Release()
{
    for (int level = 0; level < mDepth; ++level)
        Mutex().lock();
    tDepth = mDepth;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
