#pragma once

#include "QuenraDevice/QNDeviceTypes.h"

#include <map>
#include <memory>
#include <string>

namespace QuenraDevice {

class Command;
class Device;

class ICommandObserver
{
public:
    virtual ~ICommandObserver() = default;
    virtual void didReceiveCommand(Command& command) = 0;
};

// Device events of the center: 1 status, 2 close, 3 message.
class IDeviceObserver
{
public:
    virtual ~IDeviceObserver() = default;
    virtual void deviceEvent1(Device* device) = 0;
    virtual void deviceEvent2(Device* device) = 0;
    virtual void deviceEvent3(Device* device) = 0;
};

// The process's distributed device center.
class DeviceCenter
{
public:
    // Made on first use around the distributed center; never destroyed.
    static DeviceCenter& sharedDeviceCenter();

    DeviceCenter(void* center, bool flag);
    ~DeviceCenter();
    DeviceCenter(const DeviceCenter&) = delete;
    DeviceCenter& operator=(const DeviceCenter&) = delete;

    // Without a name: commands or events of every device.
    void registerCommandObserver(ICommandObserver* observer);
    void registerCommandObserver(ICommandObserver* observer, const std::string& deviceName);
    void unregisterCommandObserver(ICommandObserver* observer);
    void unregisterCommandObserver(ICommandObserver* observer, const std::string& deviceName);
    void registerDeviceObserver(IDeviceObserver* observer);
    void registerDeviceObserver(IDeviceObserver* observer, const std::string& deviceName);
    void unregisterDeviceObserver(IDeviceObserver* observer);
    void unregisterDeviceObserver(IDeviceObserver* observer, const std::string& deviceName);

    // The cached wrapper of the device `name`, following the framework's current record
    // of that name; null when the framework never knew the name. Owned by the center.
    Device* deviceByName(const std::string& name);

    void registerSource(const std::string& name);
    void registerSourceAsServer(const std::string& name);
    void postMessage(const std::string& name, const std::string& text);

    QNDeviceCenterRef ref() const { return mCenter; }

private:
    static void _commandCallback(void* context, QNDeviceCommandRef command);
    static void _deviceCallback(void* context, QNDeviceRef device, int event);

    bool mFlag;
    QNDeviceCenterRef mCenter;
    std::map<std::string, std::unique_ptr<Device>> mDevices;
};

} // namespace QuenraDevice
