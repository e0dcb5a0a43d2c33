#include "DeviceObjects.h"

#include "CoderObjects.h"

#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNNumber.h"

#include <cstdlib>

namespace QuenraDevice {

QNStringRef Key(const char* text)
{
    return QNConstStringCreateWithCString(text);
}

HeldString MakeString(const std::string& text)
{
    return HeldString::Adopt(QNStringCreateWithBytes(text.data(), text.size()));
}

namespace {

template <class Ref> Held<Ref> CopyOf(Ref ref)
{
    return Held<Ref>::Adopt(static_cast<Ref>(QNCopy(ref)));
}

std::string Quoted(const std::optional<std::string>& text)
{
    return text ? "\"" + *text + "\"" : std::string("null");
}

// Device record keys.
QNStringRef kName()
{
    return Key("Name");
}
QNStringRef kSerialNumber()
{
    return Key("SerialNumber");
}
QNStringRef kMode()
{
    return Key("Mode");
}
QNStringRef kModes()
{
    return Key("Modes");
}
QNStringRef kServiceVersion()
{
    return Key("ServiceVersion");
}
QNStringRef kLockHolder()
{
    return Key("LockHolder");
}
QNStringRef kCalibrationStatus()
{
    return Key("CalibrationStatus");
}
QNStringRef kSoftwareMeasurement()
{
    return Key("SoftwareMeasurementAvailable");
}
QNStringRef kIsProxy()
{
    return Key("IsProxy");
}
QNStringRef kEnabled()
{
    return Key("Enabled");
}
QNStringRef kAvailable()
{
    return Key("Available");
}
QNStringRef kConnected()
{
    return Key("Connected");
}
QNStringRef kAttributes()
{
    return Key("Attributes");
}

DeviceObject* AsDevice(QNDeviceRef device)
{
    return ObjectCast<DeviceObject>(device);
}
CommandObject* AsCommand(QNDeviceCommandRef command)
{
    return ObjectCast<CommandObject>(command);
}
ResponseObject* AsResponse(QNDeviceCommandResponseRef response)
{
    return ObjectCast<ResponseObject>(response);
}
ReceiptObject* AsReceipt(QNReceiptRef receipt)
{
    return ObjectCast<ReceiptObject>(receipt);
}
MeasurementObject* AsMeasurement(QNMeasurementRef measurement)
{
    return ObjectCast<MeasurementObject>(measurement);
}
MeasurementSetObject* AsSet(QNMeasurementSetRef set)
{
    return ObjectCast<MeasurementSetObject>(set);
}
ColorObject* AsColor(QNMeasurementColorRef color)
{
    return ObjectCast<ColorObject>(color);
}

// Strings only: anything else stored as a name would not survive the coder's checks.
void SetStringField(HeldString& field, QNStringRef value)
{
    QNStringRef checked = QNDynamicCast(value, QNStringRef);
    field = HeldString::Retain(checked);
}

void SetDeviceField(QNDeviceRef device, QNStringRef key, QNTypeRef value)
{
    if (DeviceObject* object = AsDevice(device))
        QNDictionarySetObjectForKey(object->fields.get(), value, key);
}

QNTypeRef DeviceField(QNDeviceRef device, QNStringRef key)
{
    DeviceObject* object = AsDevice(device);
    return object ? QNDictionaryGetObjectForKey(object->fields.get(), key) : nullptr;
}

void SetDeviceString(QNDeviceRef device, QNStringRef key, QNStringRef value)
{
    SetDeviceField(device, key, QNDynamicCast(value, QNStringRef));
}

QNStringRef DeviceString(QNDeviceRef device, QNStringRef key)
{
    return QNDynamicCast(DeviceField(device, key), QNStringRef);
}

void SetDeviceBool(QNDeviceRef device, QNStringRef key, bool value)
{
    SetDeviceField(device, key, QNBooleanGetConstant(value));
}

} // namespace

// ---- Receipt ----

const ObjectType& ReceiptObject::Type()
{
    static const ObjectType type("QNReceiptRef");
    return type;
}

RefObject* ReceiptObject::copy()
{
    auto* other = new ReceiptObject;
    other->context = context;
    other->source = source;
    other->ticket = ticket;
    other->processIdentifier = processIdentifier;
    return other;
}

std::string ReceiptObject::description() const
{
    return "<Receipt process: " + Quoted(processIdentifier) + ", source: " + Quoted(source) +
           ", ticket: " + Quoted(ticket) + ", context: " + Quoted(context) + ">";
}

// ---- Device ----

const ObjectType& DeviceObject::Type()
{
    static const ObjectType type("QNDeviceRef");
    return type;
}

DeviceObject::DeviceObject()
    : RefObject(Type()), fields(HeldDictionary::Adopt(QNDictionaryCreate())),
      renderedAttributes(HeldDictionary::Adopt(QNDictionaryCreate()))
{
}

RefObject* DeviceObject::copy()
{
    auto* other = new DeviceObject;
    other->fields = CopyOf(fields.get());
    return other;
}

std::string DeviceObject::description() const
{
    HeldString text = HeldString::Adopt(QNCopyDescription(fields.get()));
    return "<Device " + TextOf(text.get()) + ">";
}

// ---- Command ----

const ObjectType& CommandObject::Type()
{
    static const ObjectType type("QNDeviceCommandRef");
    return type;
}

CommandObject::CommandObject()
    : RefObject(Type()), arguments(HeldDictionary::Adopt(QNDictionaryCreate())), receipt(new ReceiptObject)
{
}

CommandObject::~CommandObject()
{
    receipt->release();
}

RefObject* CommandObject::copy()
{
    auto* other = new CommandObject;
    other->name = name;
    other->deviceName = deviceName;
    other->devicePath = devicePath;
    other->arguments = CopyOf(arguments.get());
    other->data = data ? CopyOf(data.get()) : HeldData();
    other->receipt->release();
    other->receipt = static_cast<ReceiptObject*>(receipt->copy());
    return other;
}

std::string CommandObject::description() const
{
    HeldString args = HeldString::Adopt(QNCopyDescription(arguments.get()));
    return "<Command \"" + TextOf(name.get()) + "\" device: \"" + TextOf(deviceName.get()) + "\" path: \"" +
           TextOf(devicePath.get()) + "\" arguments: " + TextOf(args.get()) +
           " data: " + std::to_string(data ? QNDataGetLength(data.get()) : 0) + " bytes " +
           receipt->description() + ">";
}

// ---- Colour, measurement, set ----

const ObjectType& ColorObject::Type()
{
    static const ObjectType type("QNMeasurementColorRef");
    return type;
}

ColorObject::ColorObject()
    : RefObject(Type()), values(HeldArray::Adopt(QNArrayCreate())),
      attributes(HeldDictionary::Adopt(QNDictionaryCreate()))
{
}

RefObject* ColorObject::copy()
{
    auto* other = new ColorObject;
    other->space = space;
    other->values = CopyOf(values.get());
    other->attributes = CopyOf(attributes.get());
    return other;
}

const ObjectType& MeasurementObject::Type()
{
    static const ObjectType type("QNMeasurementRef");
    return type;
}

MeasurementObject::~MeasurementObject()
{
    for (ColorObject* color : colors)
        color->release();
}

RefObject* MeasurementObject::copy()
{
    auto* other = new MeasurementObject;
    other->mode = mode;
    for (ColorObject* color : colors)
        other->colors.push_back(static_cast<ColorObject*>(color->copy()));
    return other;
}

const ObjectType& MeasurementSetObject::Type()
{
    static const ObjectType type("QNMeasurementSetRef");
    return type;
}

MeasurementSetObject::~MeasurementSetObject()
{
    for (MeasurementObject* measurement : measurements)
        measurement->release();
}

RefObject* MeasurementSetObject::copy()
{
    auto* other = new MeasurementSetObject;
    for (MeasurementObject* measurement : measurements)
        other->measurements.push_back(static_cast<MeasurementObject*>(measurement->copy()));
    return other;
}

// ---- Response ----

const ObjectType& ResponseObject::Type()
{
    static const ObjectType type("QNDeviceCommandResponseRef");
    return type;
}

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
    other->data = data ? CopyOf(data.get()) : HeldData();
    if (measurementSet)
        other->measurementSet = static_cast<MeasurementSetObject*>(measurementSet->copy());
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

// ---- Receipt functions ----

QNReceiptRef QNReceiptCreate(const char* context)
{
    auto* receipt = new ReceiptObject;
    if (context)
        receipt->context = std::string(context);
    return ToRef<QNReceiptRef>(receipt);
}

static const char* OptionalText(const std::optional<std::string>& text)
{
    return text ? text->c_str() : nullptr;
}

const char* QNReceiptGetContext(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->context) : nullptr;
}
const char* QNReceiptGetSource(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->source) : nullptr;
}
const char* QNReceiptGetTicket(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->ticket) : nullptr;
}
const char* QNReceiptGetProcessIdentifier(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->processIdentifier) : nullptr;
}

int QNProcessIdentifierGetProcessID(const char* identifier)
{
    if (!identifier)
        return 0;
    long pid = 0;
    const char* p = identifier;
    for (; *p >= '0' && *p <= '9'; ++p) {
        pid = pid * 10 + (*p - '0');
        if (pid > 0x7FFFFFFF)
            return 0;
    }
    if (p == identifier || *p != '-')
        return 0;
    return static_cast<int>(pid);
}

// ---- Command functions ----

QNDeviceCommandRef QNDeviceCommandCreate(QNStringRef name)
{
    auto* command = new CommandObject;
    SetStringField(command->name, name);
    return ToRef<QNDeviceCommandRef>(command);
}

QNDeviceCommandRef QNDeviceCommandWithName(QNStringRef name)
{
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
    return object ? ToRef<QNReceiptRef>(object->receipt) : nullptr;
}

int QNDeviceCommandGetResponseCount(QNDeviceCommandRef command)
{
    CommandObject* object = AsCommand(command);
    if (!object)
        return 1;
    auto argument = [object](const char* key) {
        return TextOf(
            QNDynamicCast(QNDictionaryGetObjectForKey(object->arguments.get(), Key(key)), QNStringRef));
    };
    const std::string rows = argument("Rows");
    if (rows.empty() || !argument("RowToScan").empty())
        return 1;
    char* end = nullptr;
    const long count = std::strtol(rows.c_str(), &end, 10);
    return *end == '\0' && count > 1 && count <= 100000 ? static_cast<int>(count) : 1;
}

// ---- Response functions ----

QNDeviceCommandResponseRef QNDeviceCommandResponseCreate(QNDeviceCommandRef command)
{
    auto* response = new ResponseObject;
    if (CommandObject* object = AsCommand(command)) {
        response->commandName = object->name;
        response->deviceName = object->deviceName;
        response->devicePath = object->devicePath;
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
    MeasurementSetObject* checked = AsSet(set);
    if (checked)
        checked->retain();
    if (object->measurementSet)
        object->measurementSet->release();
    object->measurementSet = checked;
}
QNMeasurementSetRef QNDeviceCommandResponseGetMeasurementSet(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = AsResponse(response);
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
    return object ? ToRef<QNReceiptRef>(object->receipt) : nullptr;
}

// ---- Measurement functions ----

QNMeasurementRef QNMeasurementCreate(void)
{
    return ToRef<QNMeasurementRef>(new MeasurementObject);
}
void QNMeasurementSetMode(QNMeasurementRef measurement, QNStringRef mode)
{
    if (MeasurementObject* object = AsMeasurement(measurement))
        SetStringField(object->mode, mode);
}
QNStringRef QNMeasurementGetMode(QNMeasurementRef measurement)
{
    MeasurementObject* object = AsMeasurement(measurement);
    return object ? object->mode.get() : nullptr;
}
void QNMeasurementAddColor(QNMeasurementRef measurement, QNMeasurementColorRef color)
{
    MeasurementObject* object = AsMeasurement(measurement);
    ColorObject* checked = AsColor(color);
    if (!object || !checked)
        return;
    checked->retain();
    object->colors.push_back(checked);
}
long QNMeasurementGetColorCount(QNMeasurementRef measurement)
{
    MeasurementObject* object = AsMeasurement(measurement);
    return object ? static_cast<long>(object->colors.size()) : 0;
}
QNMeasurementColorRef QNMeasurementGetColorAtIndex(QNMeasurementRef measurement, unsigned index)
{
    MeasurementObject* object = AsMeasurement(measurement);
    if (!object || index >= object->colors.size())
        return nullptr;
    return ToRef<QNMeasurementColorRef>(object->colors[index]);
}
QNMeasurementColorRef QNMeasurementGetColorForColorSpace(QNMeasurementRef measurement, QNStringRef space)
{
    MeasurementObject* object = AsMeasurement(measurement);
    if (!object || !space)
        return nullptr;
    for (ColorObject* color : object->colors)
        if (color->space && QNEqual(color->space.get(), space))
            return ToRef<QNMeasurementColorRef>(color);
    return nullptr;
}

QNMeasurementSetRef QNMeasurementSetCreate(void)
{
    return ToRef<QNMeasurementSetRef>(new MeasurementSetObject);
}
void QNMeasurementSetAddMeasurement(QNMeasurementSetRef set, QNMeasurementRef measurement)
{
    MeasurementSetObject* object = AsSet(set);
    MeasurementObject* checked = AsMeasurement(measurement);
    if (!object || !checked)
        return;
    checked->retain();
    object->measurements.push_back(checked);
}
long QNMeasurementSetGetCount(QNMeasurementSetRef set)
{
    MeasurementSetObject* object = AsSet(set);
    return object ? static_cast<long>(object->measurements.size()) : 0;
}
QNMeasurementRef QNMeasurementSetGetMeasurementAtIndex(QNMeasurementSetRef set, unsigned index)
{
    MeasurementSetObject* object = AsSet(set);
    if (!object || index >= object->measurements.size())
        return nullptr;
    return ToRef<QNMeasurementRef>(object->measurements[index]);
}

QNMeasurementColorRef QNMeasurementColorCreate(void)
{
    return ToRef<QNMeasurementColorRef>(new ColorObject);
}
void QNMeasurementColorSetColorSpace(QNMeasurementColorRef color, QNStringRef space)
{
    if (ColorObject* object = AsColor(color))
        SetStringField(object->space, space);
}
QNStringRef QNMeasurementColorGetColorSpace(QNMeasurementColorRef color)
{
    ColorObject* object = AsColor(color);
    return object ? object->space.get() : nullptr;
}
void QNMeasurementColorSetAttribute(QNMeasurementColorRef color, QNStringRef key, QNTypeRef value)
{
    ColorObject* object = AsColor(color);
    if (object && QNDynamicCast(key, QNStringRef))
        QNDictionarySetObjectForKey(object->attributes.get(), value, key);
}
QNTypeRef QNMeasurementColorGetAttribute(QNMeasurementColorRef color, QNStringRef key)
{
    ColorObject* object = AsColor(color);
    return object && key ? QNDictionaryGetObjectForKey(object->attributes.get(), key) : nullptr;
}
void QNMeasurementColorSetValues(QNMeasurementColorRef color, QNArrayRef values)
{
    ColorObject* object = AsColor(color);
    if (!object)
        return;
    QNArrayRef checked = QNDynamicCast(values, QNArrayRef);
    object->values = checked ? CopyOf(checked) : HeldArray::Adopt(QNArrayCreate());
}
void QNMeasurementColorSetValuesFromDoubles(QNMeasurementColorRef color, const double* values, long count)
{
    ColorObject* object = AsColor(color);
    if (!object || count < 0 || (count > 0 && !values))
        return;
    // Made at its size and filled with new texts it alone holds: no array to copy and no
    // reference taken and given back per value (a reader makes thousands of values a row).
    HeldArray array = HeldArray::Adopt(ToRef<QNArrayRef>(NewArray(static_cast<std::size_t>(count))));
    for (long i = 0; i < count; ++i) {
        QNStringRef text = QNStringCreateWithDouble(values[i]);
        if (!text)
            return;
        ArrayAppendTaking(*FromRef(array.get()), FromRef(text));
    }
    object->values = std::move(array);
}
QNArrayRef QNMeasurementColorCopyValues(QNMeasurementColorRef color)
{
    ColorObject* object = AsColor(color);
    return object ? static_cast<QNArrayRef>(QNCopy(object->values.get())) : nullptr;
}

// ---- Device record functions ----

QNDeviceRef QNDeviceCreate(void)
{
    auto* device = new DeviceObject;
    QNDeviceRef ref = ToRef<QNDeviceRef>(device);
    QNDeviceSetIsProxy(ref, false);
    QNDeviceSetEnabled(ref, false);
    QNDeviceSetAvailable(ref, false);
    QNDeviceSetConnected(ref, false);
    QNDeviceSetCalibrationStatus(ref, kQNDeviceNotCalibrated);
    QNDeviceSetSoftwareMeasurementAvailable(ref, false);
    HeldDictionary attributes = HeldDictionary::Adopt(QNDictionaryCreate());
    SetDeviceField(ref, kAttributes(), attributes.get());
    return ref;
}

void QNDeviceSetName(QNDeviceRef device, QNStringRef name)
{
    SetDeviceString(device, kName(), name);
}
QNStringRef QNDeviceGetName(QNDeviceRef device)
{
    return DeviceString(device, kName());
}
void QNDeviceSetSerialNumber(QNDeviceRef device, QNStringRef serial)
{
    SetDeviceString(device, kSerialNumber(), serial);
}
QNStringRef QNDeviceGetSerialNumber(QNDeviceRef device)
{
    return DeviceString(device, kSerialNumber());
}
void QNDeviceSetMode(QNDeviceRef device, QNStringRef mode)
{
    SetDeviceString(device, kMode(), mode);
}
QNStringRef QNDeviceGetMode(QNDeviceRef device)
{
    return DeviceString(device, kMode());
}
void QNDeviceSetModes(QNDeviceRef device, QNArrayRef modes)
{
    QNArrayRef checked = QNDynamicCast(modes, QNArrayRef);
    if (!checked) {
        SetDeviceField(device, kModes(), nullptr);
        return;
    }
    HeldArray copy = CopyOf(checked);
    SetDeviceField(device, kModes(), copy.get());
}
QNArrayRef QNDeviceGetModes(QNDeviceRef device)
{
    return QNDynamicCast(DeviceField(device, kModes()), QNArrayRef);
}
void QNDeviceSetServiceVersion(QNDeviceRef device, QNStringRef version)
{
    SetDeviceString(device, kServiceVersion(), version);
}
QNStringRef QNDeviceGetServiceVersion(QNDeviceRef device)
{
    return DeviceString(device, kServiceVersion());
}
void QNDeviceSetLockHolder(QNDeviceRef device, QNStringRef holder)
{
    SetDeviceString(device, kLockHolder(), holder);
}
QNStringRef QNDeviceGetLockHolder(QNDeviceRef device)
{
    return DeviceString(device, kLockHolder());
}
void QNDeviceSetPath(QNDeviceRef device, QNStringRef path)
{
    QNDeviceSetAttributeForKey(device, kQNDeviceAttributeDevicePath, QNDynamicCast(path, QNStringRef));
}
QNStringRef QNDeviceGetPath(QNDeviceRef device)
{
    return QNDynamicCast(QNDeviceGetAttributeForKey(device, kQNDeviceAttributeDevicePath), QNStringRef);
}

void QNDeviceSetCalibrationStatus(QNDeviceRef device, int status)
{
    HeldObject number = HeldObject::Adopt(QNNumberCreateWithInteger(status));
    SetDeviceField(device, kCalibrationStatus(), number.get());
}
int QNDeviceGetCalibrationStatus(QNDeviceRef device)
{
    return static_cast<int>(
        QNNumberGetInteger(QNDynamicCast(DeviceField(device, kCalibrationStatus()), QNNumberRef)));
}
void QNDeviceSetSoftwareMeasurementAvailable(QNDeviceRef device, bool available)
{
    SetDeviceBool(device, kSoftwareMeasurement(), available);
}
bool QNDeviceGetSoftwareMeasureAvailable(QNDeviceRef device)
{
    return QNNumberGetBool(DeviceField(device, kSoftwareMeasurement()));
}
void QNDeviceSetIsProxy(QNDeviceRef device, bool proxy)
{
    SetDeviceBool(device, kIsProxy(), proxy);
}
bool QNDeviceGetIsProxy(QNDeviceRef device)
{
    return QNNumberGetBool(DeviceField(device, kIsProxy()));
}
void QNDeviceSetEnabled(QNDeviceRef device, bool enabled)
{
    SetDeviceBool(device, kEnabled(), enabled);
}
bool QNDeviceGetEnabled(QNDeviceRef device)
{
    return QNNumberGetBool(DeviceField(device, kEnabled()));
}
void QNDeviceSetAvailable(QNDeviceRef device, bool available)
{
    SetDeviceBool(device, kAvailable(), available);
}
bool QNDeviceGetAvailable(QNDeviceRef device)
{
    return QNNumberGetBool(DeviceField(device, kAvailable()));
}
void QNDeviceSetConnected(QNDeviceRef device, bool connected)
{
    SetDeviceBool(device, kConnected(), connected);
}
bool QNDeviceGetConnected(QNDeviceRef device)
{
    return QNNumberGetBool(DeviceField(device, kConnected()));
}

QNDictionaryRef QNDeviceGetAttributes(QNDeviceRef device)
{
    return QNDynamicCast(DeviceField(device, kAttributes()), QNDictionaryRef);
}

void QNDeviceSetAttributeForKey(QNDeviceRef device, QNStringRef key, QNTypeRef value)
{
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    if (!attributes || !QNDynamicCast(key, QNStringRef))
        return;
    // A copy: the record must not change when the caller later changes its container.
    HeldObject copy = HeldObject::Adopt(value ? QNCopy(value) : nullptr);
    QNDictionarySetObjectForKey(attributes, copy.get(), key);
    QNDictionaryRemoveObjectForKey(AsDevice(device)->renderedAttributes.get(), key);
}

QNTypeRef QNDeviceGetAttributeForKey(QNDeviceRef device, QNStringRef key)
{
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    return attributes && key ? QNDictionaryGetObjectForKey(attributes, key) : nullptr;
}

QNStringRef QNDeviceGetAttributeForKeyAsString(QNDeviceRef device, QNStringRef key)
{
    QNTypeRef value = QNDeviceGetAttributeForKey(device, key);
    if (!value)
        return nullptr;
    if (QNStringRef text = QNDynamicCast(value, QNStringRef))
        return text;
    DeviceObject* object = AsDevice(device);
    if (QNTypeRef rendered = QNDictionaryGetObjectForKey(object->renderedAttributes.get(), key))
        return static_cast<QNStringRef>(rendered);
    HeldString text;
    if (QNBooleanRef boolean = QNDynamicCast(value, QNBooleanRef))
        text = MakeString(QNBooleanGetValue(boolean) ? "true" : "false");
    else if (QNNumberRef number = QNDynamicCast(value, QNNumberRef))
        text = HeldString::Adopt(QNNumberIsFloatType(number)
                                     ? QNStringCreateWithDouble(QNNumberGetDouble(number))
                                     : QNStringCreateWithInteger(QNNumberGetInteger(number)));
    if (!text)
        return nullptr;
    QNDictionarySetObjectForKey(object->renderedAttributes.get(), text.get(), key);
    return text.get(); // the record's rendered copy holds it
}

void QNDeviceClearAttributes(QNDeviceRef device)
{
    if (QNDictionaryRef attributes = QNDeviceGetAttributes(device)) {
        QNDictionaryRemoveAllObjects(attributes);
        QNDictionaryRemoveAllObjects(AsDevice(device)->renderedAttributes.get());
    }
}
