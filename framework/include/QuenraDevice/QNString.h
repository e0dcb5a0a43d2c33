#pragma once

// Immutable strings of UTF-8 text without NUL characters.

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

enum
{
    kQNStringEncodingUTF8 = 0,
};

// QNStringCompare options.
enum
{
    kQNCompareCaseInsensitive = 1, // ASCII letters compare without regard to case
};

// A new string of the NUL-terminated UTF-8 text; null for null or for text that
// is not valid UTF-8.
QNStringRef QNStringCreateWithCString(const char* text);
// A string of `length` bytes of UTF-8 text; null when not valid UTF-8 or when it
// holds a NUL byte.
QNStringRef QNStringCreateWithBytes(const void* bytes, unsigned long length);
// The constant string of the text, one per distinct text for the life of the
// process; never released (QNRelease on it does nothing). Every distinct text
// stays in memory until the process ends.
QNStringRef QNConstStringCreateWithCString(const char* text);
// The shortest decimal text that reads back as the same double, in the "C"
// locale whatever the process's locale ("0.1", "1e+20", "-0", "inf", "nan").
QNStringRef QNStringCreateWithDouble(double value);
// The decimal text of an integer.
QNStringRef QNStringCreateWithInteger(int64_t value);

// The text, NUL-terminated, owned by the string.
const char* QNStringGetCString(QNStringRef string);
// The text in `encoding`; only kQNStringEncodingUTF8 is known, others give null.
const char* QNStringGetCStringUsingEncoding(QNStringRef string, int encoding);
// The length of the text in bytes.
unsigned long QNStringGetLength(QNStringRef string);

// Reads a real number from the start of the text ("C" locale: a point before the
// decimals), after blanks and an optional sign; the rest of the text is ignored
// ("1.2.3 beta" reads 1.2). 0 when the text does not start with a number.
double QNStringGetDoubleValue(QNStringRef string);
// Reads a decimal integer from the start of the text like atoi, clamped to the
// range of int; 0 when the text does not start with one.
int QNStringGetIntValue(QNStringRef string);

// <0, 0 or >0 as `a` sorts before, with or after `b` (bytes of UTF-8, which is
// the order of code points); null sorts before every string.
int QNStringCompare(QNStringRef a, QNStringRef b, int options);

QN_EXTERN_C_END

#ifdef __cplusplus
#include <string>

namespace QuenraDevice {

// The text of a framework string for code that keeps std::string: "" for null and for
// an object that is not a string.
std::string StringText(QNTypeRef string);
// The same, and releases `string` (the result of a Create or Copy function); null is
// allowed.
std::string TakeStringText(QNTypeRef string);

} // namespace QuenraDevice
#endif
