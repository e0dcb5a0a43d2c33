/*
 * Implements the device record, whose fields all sit in one dictionary under constant string keys
 * made by the small key functions below. The unnamed-namespace helpers read and write those fields
 * and ignore references that are not devices; typed getters return null when a stored value has
 * the wrong kind. Attributes live in a nested dictionary under the "Attributes" key, and the path
 * is one of them. `renderedAttributes` caches the text of non-string attributes; each attribute
 * setter and QNDeviceClearAttributes empties the matching cache entries, so a later read never
 * returns the text of an older value.
 */
#include "DeviceObjectAccess.h"

#include "QuenraDevice/QNNumber.h"

namespace QuenraDevice {

namespace {

// Device record keys.
QNStringRef kName()
{
    // Each key function turns its literal into a constant string with Key; these texts are the
    // names of the fields as the record travels.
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

void SetDeviceField(QNDeviceRef device, QNStringRef key, QNTypeRef value)
{
    // Does nothing for a null reference or a reference of another kind.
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
    // A value that is not a string is passed on as null.
    SetDeviceField(device, key, QNDynamicCast(value, QNStringRef));
}

QNStringRef DeviceString(QNDeviceRef device, QNStringRef key)
{
    // A field holding another kind reads as null.
    return QNDynamicCast(DeviceField(device, key), QNStringRef);
}

void SetDeviceBool(QNDeviceRef device, QNStringRef key, bool value)
{
    // Stores the shared boolean constant, so no new object is made for each flag.
    SetDeviceField(device, key, QNBooleanGetConstant(value));
}

} // namespace

// ---- Device ----

const ObjectType& DeviceObject::Type()
{
    static const ObjectType type("QNDeviceRef");
    return type;
}

// Both dictionaries start empty; QNDeviceCreate fills in the default fields, the constructor does
// not.
DeviceObject::DeviceObject()
    : RefObject(Type()), fields(HeldDictionary::Adopt(QNDictionaryCreate())),
      renderedAttributes(HeldDictionary::Adopt(QNDictionaryCreate()))
{
}

RefObject* DeviceObject::copy()
{
    auto* other = new DeviceObject;
    // Only the fields are copied; the copy's rendered cache starts empty and is filled again on
    // demand.
    other->fields = CopyOf(fields.get());
    return other;
}

std::string DeviceObject::description() const
{
    HeldString text = HeldString::Adopt(QNCopyDescription(fields.get()));
    return "<Device " + TextOf(text.get()) + ">";
}

} // namespace QuenraDevice

using namespace QuenraDevice;

// ---- Device record functions ----

QNDeviceRef QNDeviceCreate(void)
{
    // The record starts with every flag false, calibration at kQNDeviceNotCalibrated and an empty
    // attribute dictionary; name, serial number, mode and the other strings stay absent until set.
    auto* device = new DeviceObject;
    QNDeviceRef ref = ToRef<QNDeviceRef>(device);
    QNDeviceSetIsProxy(ref, false);
    QNDeviceSetEnabled(ref, false);
    QNDeviceSetAvailable(ref, false);
    QNDeviceSetConnected(ref, false);
    QNDeviceSetCalibrationStatus(ref, kQNDeviceNotCalibrated);
    QNDeviceSetSoftwareMeasurementAvailable(ref, false);
    // The attribute dictionary must exist, because QNDeviceGetAttributes returns null without it
    // and every attribute setter then does nothing.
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
    // Anything other than an array sets the field to null.
    QNArrayRef checked = QNDynamicCast(modes, QNArrayRef);
    if (!checked) {
        SetDeviceField(device, kModes(), nullptr);
        return;
    }
    // A copy, so later changes the caller makes to its array do not reach the record.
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
    // The path is stored as an attribute, not a field, so QNDeviceClearAttributes removes it as
    // well.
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
    // Reads back whatever number was stored under the calibration key, as an int.
    return static_cast<int>(
        QNNumberGetInteger(QNDynamicCast(DeviceField(device, kCalibrationStatus()), QNNumberRef)));
}
void QNDeviceSetSoftwareMeasurementAvailable(QNDeviceRef device, bool available)
{
    SetDeviceBool(device, kSoftwareMeasurement(), available);
}
bool QNDeviceGetSoftwareMeasureAvailable(QNDeviceRef device)
{
    // The flags are stored as boolean constants and read back through QNNumberGetBool.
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
    // Needs a record with an attribute dictionary, which every record from QNDeviceCreate has;
    // keys that are not strings are ignored.
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    if (!attributes || !QNDynamicCast(key, QNStringRef))
        return;
    // A copy: the record must not change when the caller later changes its container.
    HeldObject copy = HeldObject::Adopt(value ? QNCopy(value) : nullptr);
    QNDictionarySetObjectForKey(attributes, copy.get(), key);
    // Drops any cached text for this key so the next string read renders the new value; AsDevice
    // cannot be null here, since the attributes were found.
    QNDictionaryRemoveObjectForKey(AsDevice(device)->renderedAttributes.get(), key);
}

QNTypeRef QNDeviceGetAttributeForKey(QNDeviceRef device, QNStringRef key)
{
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    return attributes && key ? QNDictionaryGetObjectForKey(attributes, key) : nullptr;
}

QNStringRef QNDeviceGetAttributeForKeyAsString(QNDeviceRef device, QNStringRef key)
{
    // Strings come back as they are; booleans render as "true" or "false" and numbers as decimal
    // text, so an integer 42 becomes "42"; any other kind gives null.
    QNTypeRef value = QNDeviceGetAttributeForKey(device, key);
    if (!value)
        return nullptr;
    if (QNStringRef text = QNDynamicCast(value, QNStringRef))
        return text;
    DeviceObject* object = AsDevice(device);
    // A cached rendering is returned as it is, so repeated reads of the same value give the same
    // string object.
    if (QNTypeRef rendered = QNDictionaryGetObjectForKey(object->renderedAttributes.get(), key))
        return static_cast<QNStringRef>(rendered);
    HeldString text;
    // Booleans are tested before numbers, so a boolean value always renders as "true" or "false".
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
    // A record with no attribute dictionary is left untouched; otherwise both the attributes and
    // their cached texts are emptied together.
    if (QNDictionaryRef attributes = QNDeviceGetAttributes(device)) {
        QNDictionaryRemoveAllObjects(attributes);
        QNDictionaryRemoveAllObjects(AsDevice(device)->renderedAttributes.get());
    }
}
