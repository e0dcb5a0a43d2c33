/*
 * Implements the number and boolean object types behind QNNumberRef and QNBooleanRef. A number
 * keeps either a 64-bit integer or a double and remembers which. Equality and hashing treat a
 * double with an exact integer value as that integer, so 2 and 2.0 compare equal and hash alike.
 * Booleans are two shared constant objects that retain and release leave untouched. The
 * QuenraDevice functions give framework code unchecked access to these objects, while the C
 * functions go through ObjectCast and fall back to 0 or false.
 */
#include "QuenraDevice/QNNumber.h"

#include "CoderObjects.h"
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/RefObject.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace QuenraDevice {

namespace {

// The value of a double as an integer when it has one exactly.
bool ExactInteger(double value, std::int64_t& integer)
{
    // 2^63 itself is out of range; every double below it in magnitude that has no
    // fraction converts exactly.
    constexpr double kLimit = 9223372036854775808.0;
    // The negated test also rejects NaN, for which both comparisons are false. For example, 1e19
    // fails the range test and 2.5 fails the truncation test, while -0.0 passes and yields 0.
    if (!(value >= -kLimit && value < kLimit) || std::trunc(value) != value)
        return false;
    integer = static_cast<std::int64_t>(value);
    return true;
}

std::int32_t HashWord(std::uint64_t word)
{
    // Little-endian bytes whatever the machine, so that every build agrees.
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(word >> (8 * i));
    return static_cast<std::int32_t>(HashBytes(bytes, sizeof bytes));
}

class NumberObject final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNNumberRef");
        return type;
    }

    explicit NumberObject(std::int64_t value) : RefObject(Type()), mIsFloat(false), mInteger(value) {}
    explicit NumberObject(double value) : RefObject(Type()), mIsFloat(true), mDouble(value) {}

    bool isFloat() const { return mIsFloat; }

    std::int64_t integerValue() const
    {
        if (!mIsFloat)
            return mInteger;
        // Doubles convert by truncation toward zero, so 3.9 gives 3 and -3.9 gives -3. NaN gives
        // 0, and values beyond the int64 range saturate at its ends instead of being converted.
        if (std::isnan(mDouble))
            return 0;
        // This literal rounds to 2^63 as a double, so every double from 2^63 up clamps to the
        // maximum.
        if (mDouble >= 9223372036854775807.0)
            return std::numeric_limits<std::int64_t>::max();
        if (mDouble <= -9223372036854775808.0)
            return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(mDouble);
    }

    double doubleValue() const { return mIsFloat ? mDouble : static_cast<double>(mInteger); }

    // Numbers are equal by value whatever their kind; every NaN equals every NaN,
    // so that a decoded graph equals the graph that was encoded.
    bool isEqual(const RefObject& other) const override
    {
        // The cast assumes other is also a NumberObject; QNEqual compares the two types before it
        // calls isEqual.
        const auto& that = static_cast<const NumberObject&>(other);
        if (!mIsFloat && !that.mIsFloat)
            return mInteger == that.mInteger;
        if (mIsFloat && that.mIsFloat)
            return mDouble == that.mDouble || (std::isnan(mDouble) && std::isnan(that.mDouble));
        // Mixed kinds are equal only when the double is an exact integer equal to the stored one:
        // 3.0 equals 3, while 3.5 and NaN equal no integer.
        const NumberObject& floating = mIsFloat ? *this : that;
        const NumberObject& integral = mIsFloat ? that : *this;
        std::int64_t exact = 0;
        return ExactInteger(floating.mDouble, exact) && exact == integral.mInteger;
    }

    std::int32_t hash() const override
    {
        std::int64_t exact = mInteger;
        // A double with an exact integer value hashes as that integer, which keeps 2.0 and 2 (and
        // -0.0 and 0) on equal hashes, as isEqual requires. exact starts from mInteger, so the
        // integer kind needs no conversion.
        if (!mIsFloat || ExactInteger(mDouble, exact))
            return HashWord(static_cast<std::uint64_t>(exact));
        // Every NaN hashes through one fixed bit pattern, since NaNs can differ in their bits yet
        // compare equal here.
        if (std::isnan(mDouble))
            return HashWord(0x7ff8000000000000ull);
        // Any other double hashes by its raw bits, which are identical for any two equal
        // non-integer doubles.
        std::uint64_t bits = 0;
        std::memcpy(&bits, &mDouble, sizeof bits);
        return HashWord(bits);
    }

    std::string description() const override
    {
        return mIsFloat ? FormatDouble(mDouble) : FormatInteger(mInteger);
    }

private:
    const bool mIsFloat;
    union {
        const std::int64_t mInteger;
        const double mDouble;
    };
};

class BooleanObject final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNBooleanRef");
        return type;
    }

    // Calling makeConstant at construction takes the object out of its type's live count and turns
    // retain and release into no-ops.
    explicit BooleanObject(bool value) : RefObject(Type()), mValue(value) { makeConstant(); }

    bool value() const { return mValue; }

    // There is one object per value, so identity is value equality.
    std::int32_t hash() const override { return mValue ? 1 : 0; }
    std::string description() const override { return mValue ? "true" : "false"; }

private:
    const bool mValue;
};

BooleanObject& BooleanConstant(bool value)
{
    // Never destroyed: the constants stay valid in static destructors too.
    static BooleanObject& trueObject = *new BooleanObject(true);
    static BooleanObject& falseObject = *new BooleanObject(false);
    return value ? trueObject : falseObject;
}

} // namespace

const ObjectType& NumberObjectType()
{
    return NumberObject::Type();
}

const ObjectType& BooleanObjectType()
{
    return BooleanObject::Type();
}

bool NumberIsFloat(const RefObject& number)
{
    // There is no type check here, so callers must pass a NumberObject, unlike the C functions
    // below.
    return static_cast<const NumberObject&>(number).isFloat();
}

std::int64_t NumberInteger(const RefObject& number)
{
    return static_cast<const NumberObject&>(number).integerValue();
}

double NumberDouble(const RefObject& number)
{
    return static_cast<const NumberObject&>(number).doubleValue();
}

RefObject* NewInteger(std::int64_t value)
{
    return new NumberObject(value);
}

RefObject* NewDouble(double value)
{
    return new NumberObject(value);
}

bool BooleanValue(const RefObject& boolean)
{
    return static_cast<const BooleanObject&>(boolean).value();
}

RefObject* BooleanConstantObject(bool value)
{
    return &BooleanConstant(value);
}

} // namespace QuenraDevice

using QuenraDevice::BooleanObject;
using QuenraDevice::NumberObject;
using QuenraDevice::ObjectCast;
using QuenraDevice::ToRef;

QNNumberRef QNNumberCreateWithInteger(int64_t value)
{
    return ToRef<QNNumberRef>(new NumberObject(static_cast<std::int64_t>(value)));
}

QNNumberRef QNNumberCreateWithDouble(double value)
{
    return ToRef<QNNumberRef>(new NumberObject(value));
}

bool QNNumberIsFloatType(QNNumberRef number)
{
    // When ObjectCast yields no NumberObject, this returns false and the getters below return 0.
    const NumberObject* object = ObjectCast<NumberObject>(number);
    return object && object->isFloat();
}

int64_t QNNumberGetInteger(QNNumberRef number)
{
    const NumberObject* object = ObjectCast<NumberObject>(number);
    return object ? object->integerValue() : 0;
}

double QNNumberGetDouble(QNNumberRef number)
{
    const NumberObject* object = ObjectCast<NumberObject>(number);
    return object ? object->doubleValue() : 0;
}

bool QNNumberGetBool(QNTypeRef numberOrBoolean)
{
    if (const BooleanObject* boolean = ObjectCast<BooleanObject>(numberOrBoolean))
        return boolean->value();
    if (const NumberObject* number = ObjectCast<NumberObject>(numberOrBoolean))
        return number->isFloat() ? number->doubleValue() != 0 : number->integerValue() != 0;
    return false;
}

QNBooleanRef QNBooleanGetConstant(bool value)
{
    return ToRef<QNBooleanRef>(&QuenraDevice::BooleanConstant(value));
}

QNBooleanRef QNBooleanCreate(bool value)
{
    // Creating a boolean returns the shared constant, so two calls with the same value give the
    // same object.
    return QNBooleanGetConstant(value);
}

bool QNBooleanGetValue(QNBooleanRef boolean)
{
    const BooleanObject* object = ObjectCast<BooleanObject>(boolean);
    return object && object->value();
}
