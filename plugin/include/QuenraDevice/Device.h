#pragma once

#include "QuenraDevice/Command.h"
#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"

#include <string>
#include <vector>

namespace QuenraDevice {

// A device record seen through the device center.
class Device
{
public:
    Device(Device&&) noexcept = default;

    const char* mode() const;
    void modes(std::vector<std::string>& out) const;
    const char* serialNumber() const;
    const char* path() const;
    const char* serviceVersion() const;
    const char* attributeForKey(const std::string& key) const;

    Command sendCommand(const Command& command);
    Command sendCalibrateCommand();
    Command sendStatusCommand();
    Command sendEnableCommand(bool enable);
    Command sendMeasureCommand();
    Command sendSetModeCommand(const std::string& mode);

    QNDeviceRef ref() const { return mObject.get(); }

protected:
    friend class DeviceCenter;
    // Retains a lent record.
    explicit Device(QNDeviceRef borrowed) : mObject(Object<QNDeviceRef>::borrow(borrowed)) {}
    explicit Device(Object<QNDeviceRef> object) : mObject(std::move(object)) {}
    Object<QNDeviceRef> mObject;
};

// The record a plug-in publishes.
class MutableDevice : public Device
{
public:
    // A new record: not a proxy, enabled, available, connected.
    MutableDevice();

    void setAvailable(bool available);
    void setConnected(bool connected);
    void setName(const std::string& name);
    void setSerialNumber(const std::string& serial);
    void setMode(const std::string& mode);
    void setServiceVersion(const std::string& version);
    void setCalibrationStatus(int status);
    void setSoftwareMeasurementAvailable(bool available);
    void setModes(const std::vector<std::string>& modes);
    // An empty text clears the holder.
    void setLockHolder(const std::string& holder);
    const char* lockHolder() const;
    void setAttributeForKey(const std::string& value, const std::string& key);
    // Typed attribute values: numbers and lists go out as framework numbers and arrays,
    // which clients read as such; a boolean as the text "true" or "false".
    void setIntegerAttributeForKey(long long value, const std::string& key);
    void setDoubleAttributeForKey(double value, const std::string& key);
    void setBoolAttributeForKey(bool value, const std::string& key);
    void setArrayAttributeForKey(const std::vector<std::string>& values, const std::string& key);
    void clearAttributes();
    void postStatus();
    // Not available, then not connected.
    void clearForDeparture();
    // Not available, not connected, then the close is posted.
    void postClose();
};

} // namespace QuenraDevice
