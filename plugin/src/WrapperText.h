#pragma once

#include "QuenraDevice/QNString.h"

#include <string>

namespace QuenraDevice {

// A framework string made for one call and released after it.
class TemporaryString
{
public:
    explicit TemporaryString(const std::string& text) : mString(QNStringCreateWithCString(text.c_str())) {}
    ~TemporaryString() { QNRelease(mString); }
    TemporaryString(const TemporaryString&) = delete;
    TemporaryString& operator=(const TemporaryString&) = delete;
    QNStringRef get() const { return mString; }

private:
    QNStringRef mString;
};

// The text of a string value; "" for null and for anything that is not a string.
inline const char* TextOrEmpty(QNTypeRef value)
{
    QNStringRef string = QNDynamicCast(value, QNStringRef);
    const char* text = string ? QNStringGetCString(string) : nullptr;
    return text ? text : "";
}

// The text of a string value as the framework gives it; null when none.
inline const char* TextOrNull(QNTypeRef value)
{
    QNStringRef string = QNDynamicCast(value, QNStringRef);
    return string ? QNStringGetCString(string) : nullptr;
}

} // namespace QuenraDevice
