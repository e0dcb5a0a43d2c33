/*
 * Wraps a framework device center so that C++ observers can receive its commands and device
 * events, and caches one Device wrapper per device name. Each register call passes the observer
 * itself as the callback context, along with either no name or a constant name string; the
 * matching unregister call passes the same pair. The static trampolines cast that context back to
 * the observer interface. Device events are resolved through the shared instance's cache,
 * whichever center delivered them.
 */
#include "QuenraDevice/DeviceCenter.h"

#include "QuenraDevice/Command.h"
#include "QuenraDevice/Device.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "WrapperText.h"

namespace QuenraDevice {

namespace {

// Observer names and look-up keys are constants of the framework (never released).
QNStringRef ConstName(const std::string& name)
{
    return QNConstStringCreateWithCString(name.c_str());
}

} // namespace

DeviceCenter& DeviceCenter::sharedDeviceCenter()
{
    // Never destroyed: observers may be called until the process ends.
    static DeviceCenter* center = new DeviceCenter(QNDeviceCenterGetDistributedCenter(), false);
    return *center;
}

// The center is retained here and released in the destructor, so the wrapper keeps it alive for
// its own lifetime.
DeviceCenter::DeviceCenter(void* center, bool flag)
    : mFlag(flag), mCenter(static_cast<QNDeviceCenterRef>(QNRetain(center)))
{
    (void)mFlag;
}

DeviceCenter::~DeviceCenter()
{
    // The cached wrappers are destroyed while the center is still retained, and only then is the
    // center released.
    mDevices.clear();
    QNRelease(mCenter);
}

void DeviceCenter::registerCommandObserver(ICommandObserver* observer)
{
    // The observer pointer is the callback context, so it must stay valid until it is unregistered
    // with the same form of call.
    QNDeviceCenterRegisterCommandObserver(mCenter, observer, nullptr, _commandCallback, 1);
}

void DeviceCenter::registerCommandObserver(ICommandObserver* observer, const std::string& deviceName)
{
    QNDeviceCenterRegisterCommandObserver(mCenter, observer, ConstName(deviceName), _commandCallback, 1);
}

void DeviceCenter::unregisterCommandObserver(ICommandObserver* observer)
{
    QNDeviceCenterUnregisterCommandObserver(mCenter, observer, nullptr);
}

void DeviceCenter::unregisterCommandObserver(ICommandObserver* observer, const std::string& deviceName)
{
    QNDeviceCenterUnregisterCommandObserver(mCenter, observer, ConstName(deviceName));
}

void DeviceCenter::registerDeviceObserver(IDeviceObserver* observer)
{
    QNDeviceCenterRegisterDeviceObserver(mCenter, observer, nullptr, _deviceCallback);
}

void DeviceCenter::registerDeviceObserver(IDeviceObserver* observer, const std::string& deviceName)
{
    QNDeviceCenterRegisterDeviceObserver(mCenter, observer, ConstName(deviceName), _deviceCallback);
}

void DeviceCenter::unregisterDeviceObserver(IDeviceObserver* observer)
{
    QNDeviceCenterUnregisterDeviceObserver(mCenter, observer, nullptr);
}

void DeviceCenter::unregisterDeviceObserver(IDeviceObserver* observer, const std::string& deviceName)
{
    QNDeviceCenterUnregisterDeviceObserver(mCenter, observer, ConstName(deviceName));
}

Device* DeviceCenter::deviceByName(const std::string& name)
{
    // The framework is asked first, even on a cache hit, so that a cached wrapper can adopt a
    // newer record published under the same name.
    QNDeviceRef current = QNDeviceCenterGetDeviceByName(mCenter, ConstName(name));
    auto found = mDevices.find(name);
    if (found != mDevices.end()) {
        // A re-attached instrument publishes a new record under the same name: the
        // cached wrapper follows it. When the framework no longer knows the name, the
        // wrapper keeps the last record it saw.
        if (current && current != found->second->ref())
            found->second->mObject.takeBorrowed(current);
        return found->second.get();
    }
    // An unknown name is not cached, so a later call with the same name asks the framework again.
    if (!current)
        return nullptr;
    // The map owns the wrapper; the returned pointer stays valid until the center is destroyed.
    Device* device = new Device(current);
    mDevices[name].reset(device);
    return device;
}

void DeviceCenter::registerSource(const std::string& name)
{
    // The converted text lives until the end of the method, which covers the framework call.
    TemporaryString text(name);
    QNDeviceCenterRegisterSourceName(mCenter, text.get());
}

void DeviceCenter::registerSourceAsServer(const std::string& name)
{
    TemporaryString text(name);
    QNDeviceCenterRegisterSourceNameAsServer(mCenter, text.get());
}

void DeviceCenter::postMessage(const std::string& name, const std::string& text)
{
    TemporaryString nameText(name);
    TemporaryString messageText(text);
    QNDeviceCenterPostSimpleMessage(mCenter, nameText.get(), messageText.get());
}

void DeviceCenter::_commandCallback(void* context, QNDeviceCommandRef command)
{
    // A null context or command is dropped without calling any observer.
    if (!context || !command)
        return;
    Command wrapped = Command::borrowing(command);
    static_cast<ICommandObserver*>(context)->didReceiveCommand(wrapped);
}

void DeviceCenter::_deviceCallback(void* context, QNDeviceRef device, int event)
{
    if (!context || !device)
        return;
    // A device without readable name text cannot be matched to a wrapper, so the event is dropped.
    const char* name = TextOrNull(QNDeviceGetName(device));
    if (!name)
        return;
    // The static callback has no instance, so it uses the shared center's cache; a name that the
    // framework no longer knows ends the dispatch.
    Device* wrapper = sharedDeviceCenter().deviceByName(name);
    if (!wrapper)
        return;
    auto* observer = static_cast<IDeviceObserver*>(context);
    // Event 1 goes to deviceEvent1, 2 to deviceEvent2 and 3 to deviceEvent3; any other number is
    // ignored.
    switch (event) {
    case 1:
        observer->deviceEvent1(wrapper);
        break;
    case 2:
        observer->deviceEvent2(wrapper);
        break;
    case 3:
        observer->deviceEvent3(wrapper);
        break;
    default:
        break;
    }
}

} // namespace QuenraDevice
