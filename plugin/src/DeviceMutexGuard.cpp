#include "QuenraDevice/DeviceMutexGuard.h"

#include "QuenraDevice/DevicePlugin.h"

namespace QuenraDevice {

DeviceMutexGuard::DeviceMutexGuard(DevicePlugin& plugin) : mPlugin(plugin)
{
    pthread_mutex_lock(&mPlugin.mDeviceMutex);
    if (mPlugin.mDeviceMutexDepth++ == 0)
        mPlugin.mDeviceMutexOwner = std::this_thread::get_id();
}

DeviceMutexGuard::~DeviceMutexGuard()
{
    if (--mPlugin.mDeviceMutexDepth == 0)
        mPlugin.mDeviceMutexOwner = std::thread::id();
    pthread_mutex_unlock(&mPlugin.mDeviceMutex);
}

} // namespace QuenraDevice
