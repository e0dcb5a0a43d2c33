#pragma once

// The device layer's object kinds (device records, commands, responses, receipts,
// measurements), shared by their C functions, the post coder and the center.

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RefObject.h"

#include "QuenraDevice/Held.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QuenraDevice {

using HeldString = Held<QNStringRef>;
using HeldDictionary = Held<QNDictionaryRef>;
using HeldArray = Held<QNArrayRef>;
using HeldData = Held<QNDataRef>;
using HeldObject = Held<QNTypeRef>;

// The constant string of a key.
QNStringRef Key(const char* text);
// A new string of `text`, owned.
HeldString MakeString(const std::string& text);
// The text of a string object, or empty: StringText, under the name this layer's files use.
inline std::string TextOf(QNTypeRef string)
{
    return StringText(string);
}

class ReceiptObject final : public RefObject
{
public:
    static const ObjectType& Type();
    ReceiptObject() : RefObject(Type()) {}
    RefObject* copy() override;
    std::string description() const override;

    std::optional<std::string> context, source, ticket, processIdentifier;
};

class DeviceObject final : public RefObject
{
public:
    static const ObjectType& Type();
    DeviceObject();
    RefObject* copy() override;
    std::string description() const override;

    // Every field of the record, as it travels: see the keys in DeviceObject.cpp.
    HeldDictionary fields;
    // Texts of non-string attributes, made by QNDeviceGetAttributeForKeyAsString.
    HeldDictionary renderedAttributes;
};

class CommandObject final : public RefObject
{
public:
    static const ObjectType& Type();
    CommandObject();
    ~CommandObject() override;
    RefObject* copy() override;
    std::string description() const override;

    HeldString name, deviceName, devicePath;
    HeldDictionary arguments;
    HeldData data;
    ReceiptObject* receipt; // owned; never null
};

class ColorObject final : public RefObject
{
public:
    static const ObjectType& Type();
    ColorObject();
    RefObject* copy() override;

    HeldString space;
    HeldArray values;
    HeldDictionary attributes;
};

class MeasurementObject final : public RefObject
{
public:
    static const ObjectType& Type();
    MeasurementObject() : RefObject(Type()) {}
    ~MeasurementObject() override;
    RefObject* copy() override;

    HeldString mode;
    std::vector<ColorObject*> colors; // one reference each
};

class MeasurementSetObject final : public RefObject
{
public:
    static const ObjectType& Type();
    MeasurementSetObject() : RefObject(Type()) {}
    ~MeasurementSetObject() override;
    RefObject* copy() override;

    std::vector<MeasurementObject*> measurements; // one reference each
};

class ResponseObject final : public RefObject
{
public:
    static const ObjectType& Type();
    ResponseObject();
    ~ResponseObject() override;
    RefObject* copy() override;
    std::string description() const override;

    HeldString commandName, deviceName, devicePath, message;
    std::int32_t code = 0;
    HeldData data;
    MeasurementSetObject* measurementSet = nullptr; // one reference, or null
    ReceiptObject* receipt;                         // owned; never null
};

} // namespace QuenraDevice
