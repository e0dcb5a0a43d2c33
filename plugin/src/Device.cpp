/*
 * Device wraps a framework device object and takes a Guard on mLock in every accessor, so calls
 * from different threads are serialised. currentMode, setBoolAttributeForKey, clearForDeparture
 * and postClose call other guarded members while holding the guard, so they rely on mLock letting
 * the same thread take it again. MutableDevice creates its own object and pushes the state that
 * postStatus publishes. The send methods forward to the framework and hold the returned command as
 * a borrowed reference.
 */
#include "QuenraDevice/Device.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNNumber.h"
#include "WrapperText.h"

namespace QuenraDevice {

const char* Device::mode() const
{
    Guard guard(*mLock);
    return mObject ? TextOrEmpty(QNDeviceGetMode(mObject.get())) : "";
}

// The text is copied into a string while the guard is held, so another thread cannot change the
// mode between the read and the copy.
std::string Device::currentMode() const
{
    Guard guard(*mLock);
    return mode();
}

int Device::calibrationStatus() const
{
    Guard guard(*mLock);
    // Answers 0 when nothing is held.
    return mObject ? QNDeviceGetCalibrationStatus(mObject.get()) : 0;
}

bool Device::softwareMeasurementAvailable() const
{
    Guard guard(*mLock);
    return mObject && QNDeviceGetSoftwareMeasureAvailable(mObject.get());
}

// Appends to `out`. Elements that are not strings are skipped, unlike ColorRepresentation::values,
// which writes 0.0 for them.
void Device::modes(std::vector<std::string>& out) const
{
    Guard guard(*mLock);
    QNArrayRef modes = mObject ? QNDeviceGetModes(mObject.get()) : nullptr;
    if (!modes)
        return;
    const long count = QNArrayGetCount(modes);
    for (long i = 0; i < count; ++i) {
        QNTypeRef value = QNArrayGetValueAtIndex(modes, i);
        if (__QNDynamicCastHelper(value, "QNStringRef"))
            out.emplace_back(QNStringGetCString(static_cast<QNStringRef>(value)));
    }
}

const char* Device::serialNumber() const
{
    Guard guard(*mLock);
    return mObject ? TextOrEmpty(QNDeviceGetSerialNumber(mObject.get())) : "";
}

const char* Device::path() const
{
    Guard guard(*mLock);
    return mObject ? TextOrEmpty(QNDeviceGetPath(mObject.get())) : "";
}

const char* Device::serviceVersion() const
{
    Guard guard(*mLock);
    return mObject ? TextOrEmpty(QNDeviceGetServiceVersion(mObject.get())) : "";
}

const char* Device::attributeForKey(const std::string& key) const
{
    Guard guard(*mLock);
    if (!mObject)
        return "";
    TemporaryString text(key);
    return TextOrEmpty(QNDeviceGetAttributeForKeyAsString(mObject.get(), text.get()));
}

Command Device::sendCommand(const Command& command)
{
    Guard guard(*mLock);
    // The reply is wrapped with Command::borrowing, so it carries its own retain. Holding the
    // guard through the send keeps any setter from running in the middle of it.
    return Command::borrowing(QNDeviceSendCommand(mObject.get(), command.ref()));
}

Command Device::sendCalibrateCommand()
{
    Guard guard(*mLock);
    return Command::borrowing(QNDeviceSendCalibrateCommand(mObject.get()));
}

Command Device::sendStatusCommand()
{
    Guard guard(*mLock);
    return Command::borrowing(QNDeviceSendStatusCommand(mObject.get()));
}

Command Device::sendEnableCommand(bool enable)
{
    Guard guard(*mLock);
    return Command::borrowing(QNDeviceSendEnableCommand(mObject.get(), enable));
}

Command Device::sendMeasureCommand()
{
    Guard guard(*mLock);
    return Command::borrowing(QNDeviceSendMeasureCommand(mObject.get()));
}

Command Device::sendSetModeCommand(const std::string& mode)
{
    Guard guard(*mLock);
    TemporaryString text(mode);
    return Command::borrowing(QNDeviceSendSetModeCommand(mObject.get(), text.get()));
}

// No guard is taken here because the object is not yet reachable from any other thread. A new
// device starts non-proxy, enabled, available and connected.
MutableDevice::MutableDevice() : Device(Object<QNDeviceRef>::adopt(QNDeviceCreate()))
{
    QNDeviceSetIsProxy(mObject.get(), false);
    QNDeviceSetEnabled(mObject.get(), true);
    QNDeviceSetAvailable(mObject.get(), true);
    QNDeviceSetConnected(mObject.get(), true);
}

void MutableDevice::setAvailable(bool available)
{
    Guard guard(*mLock);
    QNDeviceSetAvailable(mObject.get(), available);
}

void MutableDevice::setConnected(bool connected)
{
    Guard guard(*mLock);
    QNDeviceSetConnected(mObject.get(), connected);
}

void MutableDevice::setName(const std::string& name)
{
    Guard guard(*mLock);
    TemporaryString text(name);
    QNDeviceSetName(mObject.get(), text.get());
}

void MutableDevice::setSerialNumber(const std::string& serial)
{
    Guard guard(*mLock);
    TemporaryString text(serial);
    QNDeviceSetSerialNumber(mObject.get(), text.get());
}

void MutableDevice::setMode(const std::string& mode)
{
    Guard guard(*mLock);
    TemporaryString text(mode);
    QNDeviceSetMode(mObject.get(), text.get());
}

void MutableDevice::setServiceVersion(const std::string& version)
{
    Guard guard(*mLock);
    TemporaryString text(version);
    QNDeviceSetServiceVersion(mObject.get(), text.get());
}

void MutableDevice::setCalibrationStatus(int status)
{
    Guard guard(*mLock);
    QNDeviceSetCalibrationStatus(mObject.get(), status);
}

void MutableDevice::setSoftwareMeasurementAvailable(bool available)
{
    Guard guard(*mLock);
    QNDeviceSetSoftwareMeasurementAvailable(mObject.get(), available);
}

// The texts are appended in the vector's order, which is ModeTable::names' order when it comes
// from a table. The array is released here after it is handed over.
void MutableDevice::setModes(const std::vector<std::string>& modes)
{
    Guard guard(*mLock);
    QNArrayRef array = QNArrayCreate();
    for (const auto& mode : modes) {
        TemporaryString text(mode);
        QNArrayAppendValue(array, text.get());
    }
    QNDeviceSetModes(mObject.get(), array);
    QNRelease(array);
}

void MutableDevice::setLockHolder(const std::string& holder)
{
    Guard guard(*mLock);
    // An empty holder is stored as null rather than as an empty text; lockHolder then answers ""
    // through TextOrEmpty.
    if (holder.empty()) {
        QNDeviceSetLockHolder(mObject.get(), nullptr);
        return;
    }
    TemporaryString text(holder);
    QNDeviceSetLockHolder(mObject.get(), text.get());
}

const char* MutableDevice::lockHolder() const
{
    Guard guard(*mLock);
    return TextOrEmpty(QNDeviceGetLockHolder(mObject.get()));
}

void MutableDevice::setAttributeForKey(const std::string& value, const std::string& key)
{
    Guard guard(*mLock);
    TemporaryString keyText(key);
    TemporaryString valueText(value);
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), valueText.get());
}

void MutableDevice::setIntegerAttributeForKey(long long value, const std::string& key)
{
    Guard guard(*mLock);
    TemporaryString keyText(key);
    // A new number object is created for each call and released after it is handed to the device.
    QNNumberRef number = QNNumberCreateWithInteger(static_cast<int64_t>(value));
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), number);
    QNRelease(number);
}

void MutableDevice::setDoubleAttributeForKey(double value, const std::string& key)
{
    Guard guard(*mLock);
    TemporaryString keyText(key);
    QNNumberRef number = QNNumberCreateWithDouble(value);
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), number);
    QNRelease(number);
}

void MutableDevice::setBoolAttributeForKey(bool value, const std::string& key)
{
    Guard guard(*mLock);
    // Booleans go out as the texts every client reads.
    setAttributeForKey(value ? "true" : "false", key);
}

void MutableDevice::setArrayAttributeForKey(const std::vector<std::string>& values, const std::string& key)
{
    Guard guard(*mLock);
    TemporaryString keyText(key);
    QNArrayRef array = QNArrayCreate();
    for (const auto& value : values) {
        TemporaryString text(value);
        QNArrayAppendValue(array, text.get());
    }
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), array);
    QNRelease(array);
}

void MutableDevice::setObjectAttributeForKey(QNTypeRef value, const std::string& key)
{
    Guard guard(*mLock);
    TemporaryString keyText(key);
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), value);
}

void MutableDevice::clearAttributes()
{
    Guard guard(*mLock);
    QNDeviceClearAttributes(mObject.get());
}

// Publishes whatever state the setters have written so far.
void MutableDevice::postStatus()
{
    Guard guard(*mLock);
    QNDevicePostStatus(mObject.get());
}

// Marks the device unavailable and disconnected but posts nothing. postClose does the same and
// then posts the close.
void MutableDevice::clearForDeparture()
{
    Guard guard(*mLock);
    setAvailable(false);
    setConnected(false);
}

void MutableDevice::postClose()
{
    Guard guard(*mLock);
    setAvailable(false);
    setConnected(false);
    // The flags are set before the close is posted.
    QNDevicePostClose(mObject.get());
}

} // namespace QuenraDevice
