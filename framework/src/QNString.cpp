/*
 * Implements the string object type behind QNStringRef: an immutable UTF-8 text without NUL bytes,
 * stored NUL-terminated in the same allocation as its object, with a hash cached on first use. The
 * C constructors validate the bytes and return null on bad text or when memory runs out. Constant
 * strings come from a table keyed by text, so each distinct text has one shared object that retain
 * and release leave alone. Every accessor, the numeric parsing and the comparison read the same
 * stored text, and return null, 0 or an empty result when the cast finds no string.
 */
#include "QuenraDevice/QNString.h"

#include "CoderObjects.h"
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/RefObject.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utf8.h>

namespace QuenraDevice {

namespace {

// The text is kept in the same allocation as the object, NUL-terminated: one allocation per
// string (decoding a post makes a thousand of them).
class StringObject final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNStringRef");
        return type;
    }

    static StringObject* Create(std::string_view text)
    {
        // sizeof(StringObject) already includes mText[1], so adding text.size() leaves room for
        // the text plus its NUL; for "abc" that is three bytes beyond the object.
        void* memory = ::operator new(sizeof(StringObject) + text.size()); // mText holds the NUL
        return new (memory) StringObject(text);
    }
    // Objects are freed as they were allocated, whatever their size.
    static void operator delete(void* memory) { ::operator delete(memory); }

    std::string_view text() const { return std::string_view(mText, mLength); }
    const char* cString() const { return mText; }

    bool isEqual(const RefObject& other) const override
    {
        return text() == static_cast<const StringObject&>(other).text();
    }
    std::int32_t hash() const override
    {
        // Worked out once: a key's hash is asked for at every dictionary it goes into.
        std::int64_t hash = mHash.load(std::memory_order_relaxed);
        // Two threads may both find no cached hash and compute it; each stores the same value, so
        // relaxed ordering is enough.
        if (hash == kNoHash) {
            hash = HashText(text());
            mHash.store(hash, std::memory_order_relaxed);
        }
        return static_cast<std::int32_t>(hash);
    }
    std::string description() const override { return std::string(text()); }

private:
    explicit StringObject(std::string_view text) : RefObject(Type()), mLength(text.size())
    {
        std::memcpy(mText, text.data(), text.size());
        mText[text.size()] = '\0';
    }

    static constexpr std::int64_t kNoHash = INT64_MIN;

    mutable std::atomic<std::int64_t> mHash{kNoHash};
    const std::size_t mLength;
    char mText[1]; // mLength bytes and a NUL, allocated with the object
};

// Strings hold UTF-8 without NUL bytes, so that their C text is the whole string
// and every string can be encoded.
bool IsStringText(const char* bytes, std::size_t length)
{
    // An embedded NUL would cut the C text short; the empty text passes both tests.
    if (std::memchr(bytes, 0, length))
        return false;
    return utf8::find_invalid(bytes, bytes + length) == bytes + length;
}

QNStringRef MakeString(std::string_view text)
{
    // An allocation failure becomes a null result instead of an exception.
    try {
        return ToRef<QNStringRef>(StringObject::Create(text));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// The constant strings, one per text. The table is deliberately never destroyed,
// so that constants stay valid in static destructors too.
struct ConstantTable
{
    std::mutex mutex;
    // Each key views the text inside its constant object, which is never freed because release
    // returns early for constants, so the views stay valid.
    std::unordered_map<std::string_view, StringObject*> strings;
};

ConstantTable& Constants()
{
    static ConstantTable& table = *new ConstantTable;
    return table;
}

StringObject* StringCast(QNStringRef string)
{
    return ObjectCast<StringObject>(string);
}

} // namespace

const ObjectType& StringObjectType()
{
    return StringObject::Type();
}

std::string_view StringText(const RefObject& string)
{
    return static_cast<const StringObject&>(string).text();
}

RefObject* NewCheckedString(const char* text, std::size_t length)
{
    // Unlike the C constructors, this does not run IsStringText, and it lets std::bad_alloc
    // propagate.
    return StringObject::Create(std::string_view(text, length));
}

std::string DescribeElement(const RefObject& object)
{
    if (&object.type() != &StringObject::Type())
        return object.description();
    // Strings are quoted with a backslash before each " and \, so a"b shows as "a\"b". Other
    // bytes, control characters included, are copied as they are.
    std::string quoted = "\"";
    for (char c : static_cast<const StringObject&>(object).text()) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

} // namespace QuenraDevice

using QuenraDevice::StringCast;
using QuenraDevice::StringObject;

QNStringRef QNStringCreateWithCString(const char* text)
{
    if (!text)
        return nullptr;
    return QNStringCreateWithBytes(text, std::strlen(text));
}

QNStringRef QNStringCreateWithBytes(const void* bytes, unsigned long length)
{
    // A null pointer with length 0 makes the empty string; with any other length it yields null.
    if (!bytes && length)
        return nullptr;
    const char* text = bytes ? static_cast<const char*>(bytes) : "";
    if (!QuenraDevice::IsStringText(text, length))
        return nullptr;
    try {
        return QuenraDevice::MakeString(std::string_view(text, length));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

QNStringRef QNConstStringCreateWithCString(const char* text)
{
    if (!text)
        return nullptr;
    // The lookup uses the caller's text directly, so finding an existing constant allocates
    // nothing.
    const std::string_view wanted(text);
    if (!QuenraDevice::IsStringText(wanted.data(), wanted.size()))
        return nullptr;
    QuenraDevice::ConstantTable& table = QuenraDevice::Constants();
    // The lock covers both the search and the insertion, so two threads asking for the same new
    // text get one object.
    std::lock_guard<std::mutex> guard(table.mutex);
    auto found = table.strings.find(wanted);
    if (found != table.strings.end())
        return QuenraDevice::ToRef<QNStringRef>(found->second);
    auto* string = StringObject::Create(wanted);
    // Marking the string constant before publishing it makes retain and release no-ops, so the
    // table's object is handed out without adding a reference.
    string->makeConstant();
    table.strings.emplace(string->text(), string);
    return QuenraDevice::ToRef<QNStringRef>(string);
}

QNStringRef QNStringCreateWithDouble(double value)
{
    return QuenraDevice::MakeString(QuenraDevice::FormatDouble(value));
}

QNStringRef QNStringCreateWithInteger(int64_t value)
{
    return QuenraDevice::MakeString(QuenraDevice::FormatInteger(value));
}

const char* QNStringGetCString(QNStringRef string)
{
    const StringObject* object = StringCast(string);
    return object ? object->cString() : nullptr;
}

const char* QNStringGetCStringUsingEncoding(QNStringRef string, int encoding)
{
    // Only the UTF-8 encoding has a text to return; any other encoding gives null.
    return encoding == kQNStringEncodingUTF8 ? QNStringGetCString(string) : nullptr;
}

unsigned long QNStringGetLength(QNStringRef string)
{
    const StringObject* object = StringCast(string);
    return object ? object->text().size() : 0;
}

double QNStringGetDoubleValue(QNStringRef string)
{
    const StringObject* object = StringCast(string);
    double value = 0;
    if (object)
        QuenraDevice::ParseDouble(object->text(), value);
    return value;
}

int QNStringGetIntValue(QNStringRef string)
{
    const StringObject* object = StringCast(string);
    std::int64_t value = 0;
    if (object)
        QuenraDevice::ParseInteger(object->text(), value);
    // The parsed 64-bit value saturates to the int range, so "5000000000" gives 2147483647.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(value);
}

int QNStringCompare(QNStringRef a, QNStringRef b, int options)
{
    const StringObject* left = StringCast(a);
    const StringObject* right = StringCast(b);
    // A null side sorts first: null against a string gives -1, the reverse gives 1, and two nulls
    // give 0.
    if (!left || !right)
        return (left ? 1 : 0) - (right ? 1 : 0);
    const std::string_view x = left->text();
    const std::string_view y = right->text();
    const bool foldCase = (options & kQNCompareCaseInsensitive) != 0;
    const std::size_t common = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < common; ++i) {
        // Bytes compare as unsigned, so any UTF-8 multi-byte character sorts after every ASCII
        // character.
        unsigned char cx = static_cast<unsigned char>(x[i]);
        unsigned char cy = static_cast<unsigned char>(y[i]);
        if (foldCase) {
            // ASCII letters only: the lower case of other letters depends on a
            // locale, and paths and names compare the same in every process.
            if (cx >= 'A' && cx <= 'Z')
                cx = static_cast<unsigned char>(cx - 'A' + 'a');
            if (cy >= 'A' && cy <= 'Z')
                cy = static_cast<unsigned char>(cy - 'A' + 'a');
        }
        if (cx != cy)
            return cx < cy ? -1 : 1;
    }
    // When one text is a prefix of the other, the shorter sorts first, so "ab" comes before "abc".
    // Case-insensitively, "abc" against "ABD" gives -1 at the third byte.
    if (x.size() == y.size())
        return 0;
    return x.size() < y.size() ? -1 : 1;
}

namespace QuenraDevice {

std::string StringText(QNTypeRef string)
{
    // Anything that is not a string, null included, gives an empty std::string.
    QNStringRef checked = QNDynamicCast(string, QNStringRef);
    const char* text = checked ? QNStringGetCString(checked) : nullptr;
    return text ? text : std::string();
}

std::string TakeStringText(QNTypeRef string)
{
    std::string text = StringText(string);
    // The reference is released even when it was not a string, so the caller gives it up in every
    // case.
    if (string)
        QNRelease(string);
    return text;
}

} // namespace QuenraDevice
