#pragma once

#include "QuenraDevice/Command.h"
#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuenraDevice {

// A device record seen through the device center.
//
// Threads: every access to the framework object goes through the record's own lock, so
// any thread of a plug-in may read or change the record (a scan's worker reads the mode
// while the main loop sets the lock holder). The texts answered as `const char*` hold
// until the record changes that value; a thread other than the one changing it takes a
// copy (currentMode).
class Device
{
public:
    Device(Device&&) noexcept = default;

    const char* mode() const;
    // The mode as a copy taken under the record's lock ("" when none).
    std::string currentMode() const;
    int calibrationStatus() const;
    bool softwareMeasurementAvailable() const;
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

    // The framework object itself: for code that holds the record's lock (withLock) or
    // owns the record on one thread.
    QNDeviceRef ref() const { return mObject.get(); }
    // Runs `work` holding the record's lock.
    template <class Work> auto withLock(Work&& work) const -> decltype(work())
    {
        std::lock_guard<std::recursive_mutex> guard(*mLock);
        return work();
    }

protected:
    friend class DeviceCenter;
    // Retains a lent record.
    explicit Device(QNDeviceRef borrowed) : mObject(Object<QNDeviceRef>::borrow(borrowed)) {}
    explicit Device(Object<QNDeviceRef> object) : mObject(std::move(object)) {}
    using Guard = std::lock_guard<std::recursive_mutex>;
    Object<QNDeviceRef> mObject;
    // Recursive: a record method may run inside withLock.
    std::unique_ptr<std::recursive_mutex> mLock = std::make_unique<std::recursive_mutex>();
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
    // Any framework value (a dictionary, an array); retained by the record.
    void setObjectAttributeForKey(QNTypeRef value, const std::string& key);
    void clearAttributes();
    void postStatus();
    // Not available, then not connected.
    void clearForDeparture();
    // Not available, not connected, then the close is posted.
    void postClose();
};

} // namespace QuenraDevice
