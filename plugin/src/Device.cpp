#include "QuenraDevice/Device.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNNumber.h"
#include "WrapperText.h"

namespace QuenraDevice {

const char* Device::mode() const
{
    return mObject ? TextOrEmpty(QNDeviceGetMode(mObject.get())) : "";
}

void Device::modes(std::vector<std::string>& out) const
{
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
    return mObject ? TextOrEmpty(QNDeviceGetSerialNumber(mObject.get())) : "";
}

const char* Device::path() const
{
    return mObject ? TextOrEmpty(QNDeviceGetPath(mObject.get())) : "";
}

const char* Device::serviceVersion() const
{
    return mObject ? TextOrEmpty(QNDeviceGetServiceVersion(mObject.get())) : "";
}

const char* Device::attributeForKey(const std::string& key) const
{
    if (!mObject)
        return "";
    TemporaryString text(key);
    return TextOrEmpty(QNDeviceGetAttributeForKeyAsString(mObject.get(), text.get()));
}

Command Device::sendCommand(const Command& command)
{
    return Command::borrowing(QNDeviceSendCommand(mObject.get(), command.ref()));
}

Command Device::sendCalibrateCommand()
{
    return Command::borrowing(QNDeviceSendCalibrateCommand(mObject.get()));
}

Command Device::sendStatusCommand()
{
    return Command::borrowing(QNDeviceSendStatusCommand(mObject.get()));
}

Command Device::sendEnableCommand(bool enable)
{
    return Command::borrowing(QNDeviceSendEnableCommand(mObject.get(), enable));
}

Command Device::sendMeasureCommand()
{
    return Command::borrowing(QNDeviceSendMeasureCommand(mObject.get()));
}

Command Device::sendSetModeCommand(const std::string& mode)
{
    TemporaryString text(mode);
    return Command::borrowing(QNDeviceSendSetModeCommand(mObject.get(), text.get()));
}

MutableDevice::MutableDevice() : Device(Object<QNDeviceRef>::adopt(QNDeviceCreate()))
{
    QNDeviceSetIsProxy(mObject.get(), false);
    QNDeviceSetEnabled(mObject.get(), true);
    QNDeviceSetAvailable(mObject.get(), true);
    QNDeviceSetConnected(mObject.get(), true);
}

void MutableDevice::setAvailable(bool available)
{
    QNDeviceSetAvailable(mObject.get(), available);
}

void MutableDevice::setConnected(bool connected)
{
    QNDeviceSetConnected(mObject.get(), connected);
}

void MutableDevice::setName(const std::string& name)
{
    TemporaryString text(name);
    QNDeviceSetName(mObject.get(), text.get());
}

void MutableDevice::setSerialNumber(const std::string& serial)
{
    TemporaryString text(serial);
    QNDeviceSetSerialNumber(mObject.get(), text.get());
}

void MutableDevice::setMode(const std::string& mode)
{
    TemporaryString text(mode);
    QNDeviceSetMode(mObject.get(), text.get());
}

void MutableDevice::setServiceVersion(const std::string& version)
{
    TemporaryString text(version);
    QNDeviceSetServiceVersion(mObject.get(), text.get());
}

void MutableDevice::setCalibrationStatus(int status)
{
    QNDeviceSetCalibrationStatus(mObject.get(), status);
}

void MutableDevice::setSoftwareMeasurementAvailable(bool available)
{
    QNDeviceSetSoftwareMeasurementAvailable(mObject.get(), available);
}

void MutableDevice::setModes(const std::vector<std::string>& modes)
{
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
    if (holder.empty()) {
        QNDeviceSetLockHolder(mObject.get(), nullptr);
        return;
    }
    TemporaryString text(holder);
    QNDeviceSetLockHolder(mObject.get(), text.get());
}

const char* MutableDevice::lockHolder() const
{
    return TextOrEmpty(QNDeviceGetLockHolder(mObject.get()));
}

void MutableDevice::setAttributeForKey(const std::string& value, const std::string& key)
{
    TemporaryString keyText(key);
    TemporaryString valueText(value);
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), valueText.get());
}

void MutableDevice::setIntegerAttributeForKey(long long value, const std::string& key)
{
    TemporaryString keyText(key);
    QNNumberRef number = QNNumberCreateWithInteger(static_cast<int64_t>(value));
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), number);
    QNRelease(number);
}

void MutableDevice::setDoubleAttributeForKey(double value, const std::string& key)
{
    TemporaryString keyText(key);
    QNNumberRef number = QNNumberCreateWithDouble(value);
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), number);
    QNRelease(number);
}

void MutableDevice::setBoolAttributeForKey(bool value, const std::string& key)
{
    // Booleans go out as the texts every client reads.
    setAttributeForKey(value ? "true" : "false", key);
}

void MutableDevice::setArrayAttributeForKey(const std::vector<std::string>& values, const std::string& key)
{
    TemporaryString keyText(key);
    QNArrayRef array = QNArrayCreate();
    for (const auto& value : values) {
        TemporaryString text(value);
        QNArrayAppendValue(array, text.get());
    }
    QNDeviceSetAttributeForKey(mObject.get(), keyText.get(), array);
    QNRelease(array);
}

void MutableDevice::clearAttributes()
{
    QNDeviceClearAttributes(mObject.get());
}

void MutableDevice::postStatus()
{
    QNDevicePostStatus(mObject.get());
}

void MutableDevice::clearForDeparture()
{
    setAvailable(false);
    setConnected(false);
}

void MutableDevice::postClose()
{
    setAvailable(false);
    setConnected(false);
    QNDevicePostClose(mObject.get());
}

} // namespace QuenraDevice
