/*
 * Wraps one framework device command, held in one of three ways: created by name, adopted from an
 * owned reference, or borrowed from a lent one and retained once. The readers answer the empty
 * text when nothing is held. data and receipt fill their out-parameter with a retained reference,
 * or clear it when the command has none.
 */
#include "QuenraDevice/Command.h"

#include "QuenraDevice/Data.h"
#include "QuenraDevice/DevicePluginNames.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/Receipt.h"
#include "WrapperText.h"

namespace QuenraDevice {

Command::Command(const std::string& name)
{
    TemporaryString text(name);
    mObject = Object<QNDeviceCommandRef>::adopt(QNDeviceCommandCreate(text.get()));
}

Command::Command(QNDeviceCommandRef owned) : mObject(Object<QNDeviceCommandRef>::adopt(owned)) {}

// The retain balances the one release made by the Command's Object. Device::send* uses this for
// the commands the framework returns.
Command Command::borrowing(QNDeviceCommandRef command)
{
    Command result;
    result.mObject = Object<QNDeviceCommandRef>::borrow(command);
    return result;
}

void Command::setName(const std::string& name)
{
    TemporaryString text(name);
    QNDeviceCommandSetCommandName(mObject.get(), text.get());
}

const char* Command::name() const
{
    return mObject ? TextOrEmpty(QNDeviceCommandGetCommandName(mObject.get())) : "";
}

const char* Command::argumentForKey(const std::string& key) const
{
    if (!mObject)
        return "";
    TemporaryString text(key);
    return TextOrEmpty(QNDeviceCommandGetArgument(mObject.get(), text.get()));
}

const char* Command::attributeKey() const
{
    const char* key = argumentForKey(DevicePluginCommandArgument_key);
    // The lower-case key wins. With "key"="a" and "Key"="b" this answers "a"; with only "Key"="b"
    // it answers "b".
    return *key ? key : argumentForKey(DevicePluginCommandArgumentKey);
}

void Command::setArgumentForKey(const std::string& value, const std::string& key)
{
    TemporaryString keyText(key);
    TemporaryString valueText(value);
    QNDeviceCommandSetArgument(mObject.get(), keyText.get(), valueText.get());
}

void Command::setDeviceName(const std::string& name)
{
    TemporaryString text(name);
    QNDeviceCommandSetDeviceName(mObject.get(), text.get());
    // The name is also stored as the "Device" argument, so argumentForKey("Device") reads it back.
    setArgumentForKey(name, "Device");
}

void Command::setDevicePath(const std::string& path)
{
    TemporaryString text(path);
    QNDeviceCommandSetDevicePath(mObject.get(), text.get());
}

void Command::data(Data& out) const
{
    QNDataRef data = mObject ? QNDeviceCommandGetData(mObject.get()) : nullptr;
    // takeBorrowed retains the new reference before releasing the old one. When there is no data,
    // clearing leaves no stale object in `out`.
    if (data)
        out.object().takeBorrowed(data);
    else
        out.object().clear();
}

void Command::receipt(Receipt& out) const
{
    QNReceiptRef receipt = mObject ? QNDeviceCommandGetReceipt(mObject.get()) : nullptr;
    if (receipt)
        out.object().takeBorrowed(receipt);
    else
        out.object().clear();
}

} // namespace QuenraDevice
