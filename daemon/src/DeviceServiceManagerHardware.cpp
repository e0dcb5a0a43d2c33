// DeviceServiceManager's instrument bookkeeping: the hardware manager's arrivals and
// removals, the handler each instrument goes to, the instruments that left, and an
// instrument attached from the bus before its arrival is reported.

#include "DeviceServiceManager.h"

#include "DeviceLocks.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"

namespace {

using QuenraDevice::TakeStringText;

} // namespace

// The hardware manager reports an arrival on a later turn of the loop than a command sent
// right after it may come: before a path is called unknown, the bus itself is asked, once.
// An instrument found there is attached now; its reported arrival then adds nothing.
bool DeviceServiceManager::attachFromBus(const std::string& path)
{
    QuenraDevice::Held<QNStringRef> pathString(QNStringCreateWithCString(path.c_str()));
    QuenraDevice::Held<QNHardwareDeviceRef> device(QNHardwareDeviceCreateWithPath(pathString.get()));
    DevicePluginHandler* handler = device ? findPluginHandlerForHardware(device.get()) : nullptr;
    if (!handler)
        return false;
    QNLogInfo("[DeviceServiceManager::receivedCommand] - %s is on the bus before its arrival was reported: "
              "attached now\n",
              path.c_str());
    didAttach(device.get());
    DevicePluginInstance* instance = handler->getInstanceForPath(path);
    if (!instance)
        return false;
    instance->expectArrival();
    return true;
}

bool DeviceServiceManager::UnitOnTheBus(const std::string& path)
{
    QuenraDevice::Held<QNStringRef> pathString(QNStringCreateWithCString(path.c_str()));
    return QuenraDevice::Held<QNHardwareDeviceRef>(QNHardwareDeviceCreateWithPath(pathString.get())).get() !=
           nullptr;
}

void DeviceServiceManager::__hardwareManagerMatchCallback(QNHardwareManagerRef, QNHardwareDeviceRef device,
                                                          const void* context)
{
    QNLogRuntime("[DeviceServiceManager] => %s\n", __func__);
    if (QNLogGetLevel() < 2)
        QNLogDebug("[DeviceServiceManager::__hardwareManagerMatchCallback] - %s\n",
                   TakeStringText(QNHardwareDeviceCopyName(device)).c_str());
    if (context)
        static_cast<DeviceServiceManager*>(const_cast<void*>(context))->hardwareWasMatched(device);
}

void DeviceServiceManager::__hardwareManagerRemovalCallback(QNHardwareManagerRef, QNHardwareDeviceRef device,
                                                            const void* context)
{
    QNLogRuntime("[DeviceServiceManager] => %s\n", __func__);
    if (QNLogGetLevel() < 2)
        QNLogDebug("[DeviceServiceManager::__hardwareManagerRemovalCallback] - %s\n",
                   TakeStringText(QNHardwareDeviceCopyName(device)).c_str());
    if (context)
        static_cast<DeviceServiceManager*>(const_cast<void*>(context))->hardwareWasRemoved(device);
}

void DeviceServiceManager::hardwareWasMatched(QNHardwareDeviceRef device)
{
    QuenraDevice::Held<QNHardwareDeviceRef> held = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
    didAttach(held.get());
}

void DeviceServiceManager::hardwareWasRemoved(QNHardwareDeviceRef device)
{
    QuenraDevice::Held<QNHardwareDeviceRef> held = QuenraDevice::Held<QNHardwareDeviceRef>::Retain(device);
    didDetach(held.get());
}

DevicePluginHandler* DeviceServiceManager::findPluginHandlerForHardware(QNHardwareDeviceRef device)
{
    for (auto& handler : mHandlers)
        if (handler->canHandleHardware(device))
            return handler.get();
    return nullptr;
}

void DeviceServiceManager::didAttach(QNHardwareDeviceRef device)
{
    const std::string name = TakeStringText(QNHardwareDeviceCopyName(device));
    const std::string path = TakeStringText(QNHardwareDeviceCopyPath(device));
    QNLogDebug("DeviceServiceManager::didAttach - name: %s path: %s\n", name.c_str(), path.c_str());
    mDepartedPaths.noteArrival(path);
    DevicePluginHandler* handler = findPluginHandlerForHardware(device);
    if (!handler) {
        QNLogError("[DeviceServiceManager] - didAttach, cannot find handler for hardware: %s\n",
                   name.c_str());
        return;
    }
    QNLogInfo("[DeviceServiceManager] - didAttach, Found handler {%s} for hardware: %s\n",
              handler->pluginFileName().c_str(), name.c_str());
    QNLogInfo("[DeviceServiceManager] - didAttach, handling hardware {%s}\n", handler->deviceName().c_str());
    if (!handler->handleHardwareAttached(device))
        QNLogInfo("[DeviceServiceManager] - didAttach, hardware not handled {%s}\n",
                  handler->deviceName().c_str());
}

void DeviceServiceManager::didDetach(QNHardwareDeviceRef device)
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    DevicePluginHandler* handler = findPluginHandlerForHardware(device);
    if (!handler)
        return;
    const std::string path = TakeStringText(QNHardwareDeviceCopyPath(device));
    mDepartedPaths.noteDeparture(path);
    handler->handleHardwareDetached(device);
    // Unplugged, the instrument's lock goes with its plug-in (unless that plug-in serves on
    // without it, keeping its instance).
    if (!handler->getInstanceForPath(path))
        mServices.deviceLocks->forget(path);
    // What came for a plug-in that ended before the removal was told waits for no plug-in
    // now. What that plug-in took is answered once an answer it posted before it ended has had
    // time to come: no restart is waited for.
    auto lost = mLostPlugins.find(path);
    if (lost != mLostPlugins.end()) {
        std::vector<HeldCommand> waiting;
        waiting.swap(lost->second.waiting);
        for (const HeldCommand& command : waiting)
            DevicePluginInstance::respondDeparted(command.get());
        armLostPluginTimer(path);
    }
}

void DeviceServiceManager::devicePluginHandlerFailedToLaunchInstanceForDevice(QNHardwareDeviceRef device)
{
    QNLogInfo(
        "[DeviceServiceManager] - devicePluginHandlerFailedToLaunchInstanceForDevice: name: %s, path: %s\n",
        TakeStringText(QNHardwareDeviceCopyName(device)).c_str(),
        TakeStringText(QNHardwareDeviceCopyPath(device)).c_str());
    QuenraDevice::Held<QNArrayRef> devices(QNHardwareManagerCopyDevices(mHardwareManager.get()));
    const long count = devices ? QNArrayGetCount(devices.get()) : 0;
    for (long i = 0; i < count; ++i)
        if (QNEqual(QNArrayGetValueAtIndex(devices.get(), i), device)) {
            hardwareWasMatched(device);
            return;
        }
}
