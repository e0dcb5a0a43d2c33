/*
 * Holds one device command's response: the names copied from the command, a code, a message,
 * optional data, an optional measurement set and a receipt. The constructor creates the receipt
 * and the destructor releases it. Copy and Create swap it for a copy, so a response holds a
 * receipt from construction to destruction. Each C function below first checks the ref with
 * AsResponse. A ref that is not a response does nothing on set and reads as 0 or nullptr on get.
 */
#include "DeviceObjectAccess.h"

namespace QuenraDevice {

// ---- Response ----

const ObjectType& ResponseObject::Type()
{
    static const ObjectType type("QNDeviceCommandResponseRef");
    return type;
}

// The receipt exists from the start, so the destructor and the receipt replacements below can
// release it without a null check.
ResponseObject::ResponseObject() : RefObject(Type()), receipt(new ReceiptObject) {}

ResponseObject::~ResponseObject()
{
    receipt->release();
    if (measurementSet)
        measurementSet->release();
}

RefObject* ResponseObject::copy()
{
    auto* other = new ResponseObject;
    other->commandName = commandName;
    other->deviceName = deviceName;
    other->devicePath = devicePath;
    other->message = message;
    other->code = code;
    // Empty data stays an empty HeldData rather than being copied.
    other->data = data ? CopyOf(data.get()) : HeldData();
    if (measurementSet)
        other->measurementSet = static_cast<MeasurementSetObject*>(measurementSet->copy());
    // The fresh receipt that `other`'s constructor made must be released before it is overwritten,
    // or it leaks.
    other->receipt->release();
    other->receipt = static_cast<ReceiptObject*>(receipt->copy());
    return other;
}

std::string ResponseObject::description() const
{
    return "<Response to \"" + TextOf(commandName.get()) + "\" device: \"" + TextOf(deviceName.get()) +
           "\" code: " + std::to_string(code) + " message: \"" + TextOf(message.get()) + "\" " +
           receipt->description() + ">";
}

} // namespace QuenraDevice

using namespace QuenraDevice;

// ---- Response functions ----

QNDeviceCommandResponseRef QNDeviceCommandResponseCreate(QNDeviceCommandRef command)
{
    auto* response = new ResponseObject;
    // A ref that is not a command leaves the names empty and keeps the fresh receipt.
    if (CommandObject* object = AsCommand(command)) {
        response->commandName = object->name;
        response->deviceName = object->deviceName;
        response->devicePath = object->devicePath;
        // Same swap as in copy(): drop the constructor's receipt, then take a copy of the
        // command's receipt.
        response->receipt->release();
        response->receipt = static_cast<ReceiptObject*>(object->receipt->copy());
    }
    return ToRef<QNDeviceCommandResponseRef>(response);
}

void QNDeviceCommandResponseSetCode(QNDeviceCommandResponseRef response, int32_t code)
{
    if (ResponseObject* object = AsResponse(response))
        object->code = code;
}
int32_t QNDeviceCommandResponseGetCode(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    // A code of 0 cannot be told apart from a bad ref.
    return object ? object->code : 0;
}
void QNDeviceCommandResponseSetMessage(QNDeviceCommandResponseRef response, QNStringRef message)
{
    if (ResponseObject* object = AsResponse(response))
        SetStringField(object->message, message);
}
QNStringRef QNDeviceCommandResponseGetMessage(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    return object ? object->message.get() : nullptr;
}
void QNDeviceCommandResponseSetMeasurementSet(QNDeviceCommandResponseRef response, QNMeasurementSetRef set)
{
    ResponseObject* object = AsResponse(response);
    if (!object)
        return;
    // A ref that is not a measurement set gives null, so passing one clears the field and releases
    // the old set.
    MeasurementSetObject* checked = AsSet(set);
    // The new set is retained before the old one is released. Setting the same set twice therefore
    // never drops its count to zero in between.
    if (checked)
        checked->retain();
    if (object->measurementSet)
        object->measurementSet->release();
    object->measurementSet = checked;
}
QNMeasurementSetRef QNDeviceCommandResponseGetMeasurementSet(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    // The returned ref is borrowed. No retain is taken for the caller.
    return object ? ToRef<QNMeasurementSetRef>(object->measurementSet) : nullptr;
}
void QNDeviceCommandResponseSetData(QNDeviceCommandResponseRef response, QNDataRef data)
{
    if (ResponseObject* object = AsResponse(response))
        object->data = HeldData::Retain(QNDynamicCast(data, QNDataRef));
}
QNDataRef QNDeviceCommandResponseGetData(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    return object ? object->data.get() : nullptr;
}
QNStringRef QNDeviceCommandResponseGetCommandName(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    return object ? object->commandName.get() : nullptr;
}
QNStringRef QNDeviceCommandResponseGetDeviceName(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    return object ? object->deviceName.get() : nullptr;
}
QNStringRef QNDeviceCommandResponseGetDevicePath(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    return object ? object->devicePath.get() : nullptr;
}
QNReceiptRef QNDeviceCommandResponseGetReceipt(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
    // Borrowed as well. The receipt lives as long as the response.
    return object ? ToRef<QNReceiptRef>(object->receipt) : nullptr;
}
