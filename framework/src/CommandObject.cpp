/*
 * Implements the command object and the C functions that build, read and send-prepare it. A
 * CommandObject holds three name strings, an argument dictionary, optional data and a receipt it
 * owns; the constructor makes an empty dictionary and a fresh receipt, and copy gives the new
 * command its own copies of arguments, data and receipt. Each C function casts its reference with
 * AsCommand and does nothing, or returns null, when the reference is null or of another kind.
 * QNDeviceCommandGetResponseCount reads the "Rows" and "RowToScan" arguments to decide how many
 * responses the command expects.
 */
#include "DeviceObjectAccess.h"

#include "QuenraDevice/QNData.h"

#include <cstdlib>

namespace QuenraDevice {

// ---- Command ----

const ObjectType& CommandObject::Type()
{
    static const ObjectType type("QNDeviceCommandRef");
    return type;
}

// The dictionary's create reference is adopted, and the receipt starts with the single reference
// the command owns, which keeps the rule that `receipt` is never null.
CommandObject::CommandObject()
    : RefObject(Type()), arguments(HeldDictionary::Adopt(QNDictionaryCreate())), receipt(new ReceiptObject)
{
}

CommandObject::~CommandObject()
{
    // Gives back the one receipt reference taken in the constructor or in copy.
    receipt->release();
}

RefObject* CommandObject::copy()
{
    auto* other = new CommandObject;
    other->name = name;
    other->deviceName = deviceName;
    other->devicePath = devicePath;
    // A separate dictionary from QNCopy, so setting an argument on one command leaves the other
    // unchanged.
    other->arguments = CopyOf(arguments.get());
    other->data = data ? CopyOf(data.get()) : HeldData();
    // The new command already owns a fresh receipt from its constructor; it must be released
    // before the copy replaces it, or that receipt would never be freed.
    other->receipt->release();
    other->receipt = static_cast<ReceiptObject*>(receipt->copy());
    return other;
}

std::string CommandObject::description() const
{
    // With no data the length shows as 0, e.g. `<Command "Measure" device: "D1" path: ""
    // arguments: … data: 0 bytes …>`.
    HeldString args = HeldString::Adopt(QNCopyDescription(arguments.get()));
    return "<Command \"" + TextOf(name.get()) + "\" device: \"" + TextOf(deviceName.get()) + "\" path: \"" +
           TextOf(devicePath.get()) + "\" arguments: " + TextOf(args.get()) +
           " data: " + std::to_string(data ? QNDataGetLength(data.get()) : 0) + " bytes " +
           receipt->description() + ">";
}

} // namespace QuenraDevice

using namespace QuenraDevice;

// ---- Command functions ----

QNDeviceCommandRef QNDeviceCommandCreate(QNStringRef name)
{
    // The caller receives the command's initial reference; a name that is not a string leaves the
    // name empty.
    auto* command = new CommandObject;
    SetStringField(command->name, name);
    return ToRef<QNDeviceCommandRef>(command);
}

QNDeviceCommandRef QNDeviceCommandWithName(QNStringRef name)
{
    // Same as QNDeviceCommandCreate, but the reference is handed to QNAutorelease, so the caller
    // does not release it.
    return static_cast<QNDeviceCommandRef>(QNAutorelease(QNDeviceCommandCreate(name)));
}

void QNDeviceCommandSetCommandName(QNDeviceCommandRef command, QNStringRef name)
{
    if (CommandObject* object = AsCommand(command))
        SetStringField(object->name, name);
}
QNStringRef QNDeviceCommandGetCommandName(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    return object ? object->name.get() : nullptr;
}
void QNDeviceCommandSetDeviceName(QNDeviceCommandRef command, QNStringRef name)
{
    if (CommandObject* object = AsCommand(command))
        SetStringField(object->deviceName, name);
}
QNStringRef QNDeviceCommandGetDeviceName(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    return object ? object->deviceName.get() : nullptr;
}
void QNDeviceCommandSetDevicePath(QNDeviceCommandRef command, QNStringRef path)
{
    if (CommandObject* object = AsCommand(command))
        SetStringField(object->devicePath, path);
}
QNStringRef QNDeviceCommandGetDevicePath(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    return object ? object->devicePath.get() : nullptr;
}

void QNDeviceCommandSetArgument(QNDeviceCommandRef command, QNStringRef key, QNTypeRef value)
{
    CommandObject* object = AsCommand(command);
    // Keys that are not strings are ignored.
    if (!object || !QNDynamicCast(key, QNStringRef))
        return;
    QNDictionarySetObjectForKey(object->arguments.get(), value, key);
}
QNTypeRef QNDeviceCommandGetArgument(QNDeviceCommandRef command, QNStringRef key)
{
    CommandObject* object = AsCommand(command);
    return object && key ? QNDictionaryGetObjectForKey(object->arguments.get(), key) : nullptr;
}
QNDictionaryRef QNDeviceCommandGetArgumentDictionary(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    // The command's own dictionary, not a copy: changes made through it change the command's
    // arguments.
    return object ? object->arguments.get() : nullptr;
}
void QNDeviceCommandSetData(QNDeviceCommandRef command, QNDataRef data)
{
    if (CommandObject* object = AsCommand(command))
        object->data = HeldData::Retain(QNDynamicCast(data, QNDataRef));
}
QNDataRef QNDeviceCommandGetData(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    return object ? object->data.get() : nullptr;
}
QNReceiptRef QNDeviceCommandGetReceipt(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    // No new reference: the receipt stays owned by the command.
    return object ? ToRef<QNReceiptRef>(object->receipt) : nullptr;
}

int QNDeviceCommandGetResponseCount(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    // A null or foreign reference counts as one response.
    if (!object)
        return 1;
    // A missing argument or one that is not a string reads as empty text.
    auto argument = [object](const char* key) {
        return TextOf(
            QNDynamicCast(QNDictionaryGetObjectForKey(object->arguments.get(), Key(key)), QNStringRef));
    };
    const std::string rows = argument("Rows");
    // With "RowToScan" present the answer is 1 whatever "Rows" holds.
    if (rows.empty() || !argument("RowToScan").empty())
        return 1;
    char* end = nullptr;
    const long count = std::strtol(rows.c_str(), &end, 10);
    // All of the text must parse: "12" gives 12, while "12a" stops at 'a' and gives 1, as do "0",
    // "1" and anything above 100000; strtol skips leading blanks, so " 5" gives 5.
    return *end == '\0' && count > 1 && count <= 100000 ? static_cast<int>(count) : 1;
}
