/*
 * Stores named values as boost::any behind a text interface. BaseProperty turns text into the
 * property's type T with lexical_cast and back. A string property is passed through unchanged.
 * Property<T> keeps a stored value with an optional read-only flag and check. DynamicProperty<T>
 * forwards to a getter and setter and can cache the value. Each property's mutex guards only the
 * stored or cached value.
 */
#pragma once

// Configuration properties: named values, stored or computed. The SDK uses
// them for text only. Each property guards its own value; getters, setters and
// checks run without any lock held, because some of them (the "Reset" writer)
// close devices and wait for their threads.

#include "tarnwick/utilities/TarnwickException.h"

#include <boost/any.hpp>
#include <boost/function.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/thread/mutex.hpp>

#include <string>
#include <typeinfo>

namespace Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration {

class BaseProperty
{
public:
    virtual ~BaseProperty() = default;
    virtual void Set(const boost::any& value) = 0;
    virtual boost::any Get() = 0;
    virtual const std::type_info& GetType() const = 0;
    virtual boost::any StringToAny(const std::string& text) const = 0;
    virtual std::string AnyToString(const boost::any& value) const = 0;

    // For example, a Property<int> given "42" becomes lexical_cast<int>("42") = 42, and text such
    // as "abc" makes lexical_cast throw bad_lexical_cast.
    void SetValue(const std::string& text)
    {
        if (GetType() == typeid(std::string))
            Set(boost::any(text));
        else
            Set(StringToAny(text));
    }
    // A null pointer is treated as an empty string. For a non-string type, that empty text then
    // fails the cast.
    void SetValue(const char* text) { SetValue(std::string(text ? text : "")); }
    std::string GetValue()
    {
        const boost::any value = Get();
        // A held string is returned as it is. Any other type goes through AnyToString, so 42 reads
        // back as "42".
        if (const auto* text = boost::any_cast<std::string>(&value))
            return *text;
        return AnyToString(value);
    }
};

template <class T> class TemplateBaseProperty : public BaseProperty
{
public:
    const std::type_info& GetType() const override { return typeid(T); }
    boost::any StringToAny(const std::string& text) const override
    {
        return boost::any(boost::lexical_cast<T>(text));
    }
    std::string AnyToString(const boost::any& value) const override
    {
        return boost::lexical_cast<std::string>(boost::any_cast<T>(value));
    }
};

template <class T> class Property : public TemplateBaseProperty<T>
{
public:
    using Check = boost::function<bool(const T&)>;

    Property(const T& value, bool readOnly, Check check = Check())
        : mValue(value), mReadOnly(readOnly), mCheck(std::move(check))
    {
        // An initial value the check refuses goes to TW_THROW with the same code that Set uses.
        if (mCheck && !mCheck(value))
            TW_THROW(0x10006, "Property value check failed");
    }

    void Set(const boost::any& value) override
    {
        if (mReadOnly)
            TW_THROW(0x10001, "Property is read only and may not be altered");
        // A boost::any holding another type makes any_cast throw bad_any_cast before the check or
        // any change.
        const T& typed = boost::any_cast<const T&>(value);
        if (mCheck && !mCheck(typed))
            TW_THROW(0x10006, "Property value check failed");
        // The lock is taken only for the assignment, after the check has run unlocked.
        boost::unique_lock<boost::mutex> lock(mMutex);
        mValue = value;
    }
    boost::any Get() override
    {
        boost::unique_lock<boost::mutex> lock(mMutex);
        return mValue;
    }

private:
    boost::mutex mMutex;
    boost::any mValue;
    bool mReadOnly;
    Check mCheck;
};

template <class T> class DynamicProperty : public TemplateBaseProperty<T>
{
public:
    using Getter = boost::function<T()>;
    using Setter = boost::function<void(const T&)>;

    DynamicProperty(Getter getter, Setter setter, bool cache)
        : mGetter(std::move(getter)), mSetter(std::move(setter)), mCache(cache)
    {
    }

    void Set(const boost::any& value) override
    {
        // With no setter, the property is read-only even when it has a getter.
        if (!mSetter)
            TW_THROW(0x10001, "Property is read only and may not be altered");
        const T typed = boost::any_cast<T>(value);
        // The setter runs first. If it throws, the cache keeps its old state.
        mSetter(typed);
        if (mCache) {
            boost::unique_lock<boost::mutex> lock(mMutex);
            mCachedValue = value;
            mValueSet = true;
        }
    }
    boost::any Get() override
    {
        // Without caching, every read calls the getter.
        if (!mCache) {
            if (!mGetter)
                TW_THROW(0x10005, "Value of dynamic property wasn't set");
            return boost::any(mGetter());
        }
        {
            boost::unique_lock<boost::mutex> lock(mMutex);
            if (mValueSet)
                return mCachedValue;
        }
        if (!mGetter)
            TW_THROW(0x10005, "Value of dynamic property wasn't set");
        // The getter runs unlocked. If a Set cached a value meanwhile, that value is kept and
        // returned instead of this result.
        const boost::any value(mGetter());
        boost::unique_lock<boost::mutex> lock(mMutex);
        if (!mValueSet) {
            mCachedValue = value;
            mValueSet = true;
        }
        return mCachedValue;
    }

private:
    Getter mGetter;
    Setter mSetter;
    bool mCache;
    boost::mutex mMutex;
    boost::any mCachedValue;
    bool mValueSet = false;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration
