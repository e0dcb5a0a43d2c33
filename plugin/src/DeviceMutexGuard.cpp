/*
 * Scoped lock on the plug-in's device mutex that counts nesting depth and records the owning
 * thread until the outermost guard releases it.
 */
#include "QuenraDevice/DeviceMutexGuard.h"

#include "QuenraDevice/DevicePlugin.h"

namespace QuenraDevice {

DeviceMutexGuard::DeviceMutexGuard(DevicePlugin& plugin) : mPlugin(plugin)
{
    mPlugin.mDeviceMutex.lock();
    if (mPlugin.mDeviceMutexDepth++ == 0)
        mPlugin.mDeviceMutexOwner = std::this_thread::get_id();
}

DeviceMutexGuard::~DeviceMutexGuard()
{
    if (--mPlugin.mDeviceMutexDepth == 0)
        mPlugin.mDeviceMutexOwner = std::thread::id();
    mPlugin.mDeviceMutex.unlock();
}

} // namespace QuenraDevice
