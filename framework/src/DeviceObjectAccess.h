#pragma once

// What the files of the device objects share: the checked casts from a reference to its
// object (null for another kind), a copy held at once, and the one rule for a string field.

#include "DeviceObjects.h"

namespace QuenraDevice {

// A copy of `ref`, owned.
template <class Ref> Held<Ref> CopyOf(Ref ref)
{
    return Held<Ref>::Adopt(static_cast<Ref>(QNCopy(ref)));
}

inline DeviceObject* AsDevice(QNDeviceRef device)
{
    return ObjectCast<DeviceObject>(device);
}
inline CommandObject* AsCommand(QNDeviceCommandRef command)
{
    return ObjectCast<CommandObject>(command);
}
inline ResponseObject* AsResponse(QNDeviceCommandResponseRef response)
{
    return ObjectCast<ResponseObject>(response);
}
inline ReceiptObject* AsReceipt(QNReceiptRef receipt)
{
    return ObjectCast<ReceiptObject>(receipt);
}
inline MeasurementObject* AsMeasurement(QNMeasurementRef measurement)
{
    return ObjectCast<MeasurementObject>(measurement);
}
inline MeasurementSetObject* AsSet(QNMeasurementSetRef set)
{
    return ObjectCast<MeasurementSetObject>(set);
}
inline ColorObject* AsColor(QNMeasurementColorRef color)
{
    return ObjectCast<ColorObject>(color);
}

// Strings only: anything else stored as a name would not survive the coder's checks.
inline void SetStringField(HeldString& field, QNStringRef value)
{
    QNStringRef checked = QNDynamicCast(value, QNStringRef);
    field = HeldString::Retain(checked);
}

} // namespace QuenraDevice
