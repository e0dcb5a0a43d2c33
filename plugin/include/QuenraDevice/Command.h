#pragma once

#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"

#include <string>

namespace QuenraDevice {

class Data;
class Receipt;

// A device command.
class Command
{
public:
    // A new command named `name`.
    explicit Command(const std::string& name);
    // Keeps an owned reference (a Create or Copy result) as its one reference.
    explicit Command(QNDeviceCommandRef owned);
    Command(Command&&) noexcept = default;
    Command& operator=(Command&&) noexcept = default;

    // A command lent by the framework (a callback argument or a Get result), retained once.
    static Command borrowing(QNDeviceCommandRef command);

    void setName(const std::string& name);
    // The command's name; empty when it has none.
    const char* name() const;
    // The argument's text; empty when absent or not a text. Owned by the command.
    const char* argumentForKey(const std::string& key) const;
    // SetAttribute's key: the argument "key", else "Key" (the command list's name for it;
    // older clients send "key"). Empty when neither is a text.
    const char* attributeKey() const;
    void setArgumentForKey(const std::string& value, const std::string& key);
    // The target device's name, also the argument "Device".
    void setDeviceName(const std::string& name);
    void setDevicePath(const std::string& path);
    // Fills `out` with the command's data blob (retained), or with nothing.
    void data(Data& out) const;
    // Fills `out` with the command's receipt (retained).
    void receipt(Receipt& out) const;

    QNDeviceCommandRef ref() const { return mObject.get(); }
    Object<QNDeviceCommandRef>& object() { return mObject; }

private:
    Command() = default;
    Object<QNDeviceCommandRef> mObject;
};

} // namespace QuenraDevice
