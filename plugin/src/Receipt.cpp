/*
 * Wraps a framework receipt created at construction; its context, source, ticket and process
 * identifier are read straight from it as C strings, null when the wrapper holds nothing.
 */
#include "QuenraDevice/Receipt.h"

#include "QuenraDevice/QNReceipt.h"

namespace QuenraDevice {

Receipt::Receipt() : mObject(Object<QNReceiptRef>::createRetained(QNReceiptCreate(""))) {}

const char* Receipt::context() const
{
    return mObject ? QNReceiptGetContext(mObject.get()) : nullptr;
}

const char* Receipt::source() const
{
    return mObject ? QNReceiptGetSource(mObject.get()) : nullptr;
}

const char* Receipt::ticket() const
{
    return mObject ? QNReceiptGetTicket(mObject.get()) : nullptr;
}

const char* Receipt::processIdentifier() const
{
    return mObject ? QNReceiptGetProcessIdentifier(mObject.get()) : nullptr;
}

} // namespace QuenraDevice
