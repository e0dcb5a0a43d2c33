#pragma once

#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"

namespace QuenraDevice {

// Who sent a command.
class Receipt
{
public:
    // An empty receipt, retained once more (two references): the out-parameter of
    // Command::receipt.
    Receipt();
    Receipt(Receipt&&) noexcept = default;

    // Each text as the framework gives it; null when absent.
    const char* context() const;
    const char* source() const;
    const char* ticket() const;
    // The sender's hub-verified process identifier; null when absent.
    const char* processIdentifier() const;

    QNReceiptRef ref() const { return mObject.get(); }
    Object<QNReceiptRef>& object() { return mObject; }

private:
    Object<QNReceiptRef> mObject;
};

} // namespace QuenraDevice
