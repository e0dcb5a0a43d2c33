#pragma once

#include <atomic>
#include <thread>

namespace QuenraDevice {

class DevicePlugin;

// Holds a plug-in's device mutex (the lock around every call into its instrument's
// SDK or library) for one scope. Taken again on the same thread, it nests. The plug-in
// knows which thread holds it, so that a wait that would deadlock (joining a worker
// that needs the instrument) is caught where it starts.
class DeviceMutexGuard
{
public:
    explicit DeviceMutexGuard(DevicePlugin& plugin);
    ~DeviceMutexGuard();
    DeviceMutexGuard(const DeviceMutexGuard&) = delete;
    DeviceMutexGuard& operator=(const DeviceMutexGuard&) = delete;

private:
    DevicePlugin& mPlugin;
};

} // namespace QuenraDevice
