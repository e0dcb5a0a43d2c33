/*
 * Implements the colour, measurement and measurement set objects and their QN C functions. A set
 * holds measurements and a measurement holds colours. Each container keeps one reference per entry
 * and releases them all when it is destroyed, and copy() rebuilds the tree by copying every child.
 * Get functions return the stored object without a new reference, while Create and Copy functions
 * return one the caller owns. A handle of the wrong type makes a function do nothing or return
 * null, zero or empty.
 */
#include "DeviceObjectAccess.h"

#include "CoderObjects.h"

namespace QuenraDevice {

// ---- Colour, measurement, set ----

const ObjectType& ColorObject::Type()
{
    static const ObjectType type("QNMeasurementColorRef");
    return type;
}

// Values and attributes start as empty containers, so the getters and the key listing never meet a
// missing array or dictionary.
ColorObject::ColorObject()
    : RefObject(Type()), values(HeldArray::Adopt(QNArrayCreate())),
      attributes(HeldDictionary::Adopt(QNDictionaryCreate()))
{
}

RefObject* ColorObject::copy()
{
    auto* other = new ColorObject;
    other->space = space;
    // Values and attributes go through CopyOf, while the colour space handle is assigned as it is.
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
    // Each entry holds one reference, taken by QNMeasurementAddColor or given by copy(), and
    // released here.
    for (ColorObject* color : colors)
        color->release();
}

RefObject* MeasurementObject::copy()
{
    auto* other = new MeasurementObject;
    other->mode = mode;
    // Each colour is copied rather than retained, so changing a copied measurement's colours
    // leaves the original's alone.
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

} // namespace QuenraDevice

using namespace QuenraDevice;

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
    // Adding the same colour twice stores it twice, with two references, and both count in
    // QNMeasurementGetColorCount.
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
    // The index is unsigned, so only the upper bound needs checking. The colour returned carries
    // no new reference and lives only while the measurement holds it.
    if (!object || index >= object->colors.size())
        return nullptr;
    return ToRef<QNMeasurementColorRef>(object->colors[index]);
}
QNMeasurementColorRef QNMeasurementGetColorForColorSpace(QNMeasurementRef measurement, QNStringRef space)
{
    MeasurementObject* object = AsMeasurement(measurement);
    if (!object || !space)
        return nullptr;
    // Colours without a space are skipped, and when several share a space the one added first
    // wins.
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
    // The set keeps its own reference, so the caller may release the measurement after adding it.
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
    // A key that is not a string is ignored and leaves the attributes unchanged.
    if (object && QNDynamicCast(key, QNStringRef))
        QNDictionarySetObjectForKey(object->attributes.get(), value, key);
}
QNTypeRef QNMeasurementColorGetAttribute(QNMeasurementColorRef color, QNStringRef key)
{
    ColorObject* object = AsColor(color);
    return object && key ? QNDictionaryGetObjectForKey(object->attributes.get(), key) : nullptr;
}
QNArrayRef QNMeasurementColorCopyAttributeKeys(QNMeasurementColorRef color)
{
    ColorObject* object = AsColor(color);
    // Unlike the other accessors, a wrong handle yields a new empty array rather than null.
    return object ? QNDictionaryCopyAllKeys(object->attributes.get()) : QNArrayCreate();
}
void QNMeasurementColorSetValues(QNMeasurementColorRef color, QNArrayRef values)
{
    ColorObject* object = AsColor(color);
    if (!object)
        return;
    QNArrayRef checked = QNDynamicCast(values, QNArrayRef);
    // Anything that is not an array, null included, clears the values to an empty array.
    object->values = checked ? CopyOf(checked) : HeldArray::Adopt(QNArrayCreate());
}
void QNMeasurementColorSetValuesFromDoubles(QNMeasurementColorRef color, const double* values, long count)
{
    ColorObject* object = AsColor(color);
    // A count of 0 with null values is allowed and leaves an empty array. A negative count, or
    // missing values for a positive count, changes nothing.
    if (!object || count < 0 || (count > 0 && !values))
        return;
    // Made at its size and filled with new texts it alone holds: no array to copy and no
    // reference taken and given back per value (a reader makes thousands of values a row).
    HeldArray array = HeldArray::Adopt(ToRef<QNArrayRef>(NewArray(static_cast<std::size_t>(count))));
    for (long i = 0; i < count; ++i) {
        QNStringRef text = QNStringCreateWithDouble(values[i]);
        // If a value cannot be turned into text, the function returns before the assignment below,
        // so the colour keeps its earlier values.
        if (!text)
            return;
        ArrayAppendTaking(*FromRef(array.get()), FromRef(text));
    }
    object->values = std::move(array);
}
QNArrayRef QNMeasurementColorCopyValues(QNMeasurementColorRef color)
{
    ColorObject* object = AsColor(color);
    // Returns the result of QNCopy, which the caller owns, rather than the stored array.
    return object ? static_cast<QNArrayRef>(QNCopy(object->values.get())) : nullptr;
}
