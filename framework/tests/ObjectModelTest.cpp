/*
 * Exercises the reference-counted object model through its C-style calls. It covers creating,
 * retaining and releasing objects, shared constants, containers that retain their contents, nested
 * and default autorelease pools, dynamic casts by type name, a kind registered from outside, deep
 * copies, equality and hashing, UTF-8 strings, and array, dictionary and byte editing. Ref holds
 * each created object's single reference and releases it at scope exit, in reverse declaration
 * order. Together with the LiveObjectCheck fixture, this makes every test end with the live counts
 * it started with.
 */
#include "LiveObjectCheck.h"

#include "QuenraDevice/Hash.h"
#include "QuenraDevice/QuenraDevice.h"
#include "QuenraDevice/RefObject.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

// Owns one reference for the length of a test.
struct Ref
{
    // It takes over the +1 reference from a Create or Copy call without retaining again.
    explicit Ref(QNTypeRef object) : ref(object) {}
    // QNRelease accepts null, so a Ref around a failed creation is harmless.
    ~Ref() { QNRelease(ref); }
    // Copies are deleted, since each copy would release the same single reference again.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    // Casts for typed calls without changing ownership.
    template <class T> T as() const { return static_cast<T>(ref); }
    QNTypeRef ref;
};

QNStringRef Str(const char* text)
{
    return QNStringCreateWithCString(text);
}

// Objects that are not strings give a null C string, which this turns into "(null)" instead of
// building a std::string from null.
std::string Text(QNTypeRef string)
{
    const char* text = QNStringGetCString(static_cast<QNStringRef>(string));
    return text ? text : "(null)";
}

// A kind of object that the object model does not know, the way later parts of
// the framework add theirs.
class TestThing final : public QuenraDevice::RefObject
{
public:
    // The function-local static creates one ObjectType on first use, and its name is what live
    // counts and dynamic casts match against.
    static const QuenraDevice::ObjectType& Type()
    {
        static const QuenraDevice::ObjectType type("QNTestThingRef");
        return type;
    }
    TestThing() : RefObject(Type()) {}
};

using ObjectModel = LiveObjectCheck;

} // namespace

TEST_F(ObjectModel, CreateRetainReleaseAndLiveCounts)
{
    // Counts are taken relative to this starting figure because other strings may already be
    // alive.
    const long strings = QNDebugGetLiveObjectCount("QNStringRef");
    QNStringRef string = Str("hello");
    ASSERT_NE(string, nullptr);
    EXPECT_EQ(QNDebugGetRetainCount(string), 1);
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), strings + 1);

    // QNRetain returns its argument, so it can be used inline.
    EXPECT_EQ(QNRetain(string), string);
    EXPECT_EQ(QNDebugGetRetainCount(string), 2);
    QNRelease(string);
    EXPECT_EQ(QNDebugGetRetainCount(string), 1);
    QNRelease(string);
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), strings);

    // Null is harmless everywhere ownership is handled.
    EXPECT_EQ(QNRetain(nullptr), nullptr);
    QNRelease(nullptr);
    EXPECT_EQ(QNAutorelease(nullptr), nullptr);
    EXPECT_EQ(QNCopy(nullptr), nullptr);
    EXPECT_EQ(QNDebugGetRetainCount(nullptr), 0);
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNNoSuchTypeRef"), 0);
}

TEST_F(ObjectModel, ConstantsAreSharedAndNeverFreed)
{
    // Constants are shared by text: asking twice for "Device" yields the same object.
    QNStringRef first = QNConstStringCreateWithCString("Device");
    QNStringRef second = QNConstStringCreateWithCString("Device");
    EXPECT_EQ(first, second);
    // A constant reports INT32_MAX as its retain count.
    EXPECT_EQ(QNDebugGetRetainCount(first), INT32_MAX);
    // Releasing a constant, even more often than it was made, does nothing.
    QNRelease(first);
    QNRelease(first);
    QNRelease(second);
    EXPECT_EQ(Text(QNConstStringCreateWithCString("Device")), "Device");
    EXPECT_EQ(QNConstStringCreateWithCString(nullptr), nullptr);

    EXPECT_TRUE(QNBooleanGetValue(kQNBooleanTrue));
    EXPECT_FALSE(QNBooleanGetValue(kQNBooleanFalse));
    // QNBooleanCreate hands back the shared constant, so releasing it, or releasing
    // kQNBooleanFalse directly, leaves the constants intact.
    QNBooleanRef created = QNBooleanCreate(true);
    EXPECT_EQ(created, kQNBooleanTrue);
    QNRelease(created);
    QNRelease(kQNBooleanFalse);
    EXPECT_FALSE(QNBooleanGetValue(kQNBooleanFalse));
}

TEST_F(ObjectModel, ContainersHoldTheirOwnReferences)
{
    Ref value(Str("value"));
    Ref key(Str("key"));
    {
        Ref array(QNArrayCreate());
        QNArrayAppendValue(array.as<QNArrayRef>(), value.ref);
        // The null value is dropped, so the count stays at 1.
        QNArrayAppendValue(array.as<QNArrayRef>(), nullptr); // ignored
        EXPECT_EQ(QNArrayGetCount(array.as<QNArrayRef>()), 1);
        // The two references are the Ref and the array's own.
        EXPECT_EQ(QNDebugGetRetainCount(value.ref), 2);

        Ref dictionary(QNDictionaryCreate());
        QNDictionarySetObjectForKey(dictionary.as<QNDictionaryRef>(), value.ref, key.ref);
        // The dictionary adds a third reference.
        EXPECT_EQ(QNDebugGetRetainCount(value.ref), 3);
        EXPECT_EQ(QNDictionaryGetObjectForKey(dictionary.as<QNDictionaryRef>(), key.ref), value.ref);

        // Replacing a value gives the old one back; a null value removes the key.
        Ref other(Str("other"));
        QNDictionarySetObjectForKey(dictionary.as<QNDictionaryRef>(), other.ref, key.ref);
        // The value displaced by "other" loses the dictionary's reference and drops back to 2.
        EXPECT_EQ(QNDebugGetRetainCount(value.ref), 2);
        QNDictionarySetObjectForKey(dictionary.as<QNDictionaryRef>(), nullptr, key.ref);
        EXPECT_EQ(QNDictionaryGetCount(dictionary.as<QNDictionaryRef>()), 0);
        // Storing null removed the key and released "other" down to its Ref's reference.
        EXPECT_EQ(QNDebugGetRetainCount(other.ref), 1);
    }
    // The array went away and gave its reference back.
    EXPECT_EQ(QNDebugGetRetainCount(value.ref), 1);
}

TEST_F(ObjectModel, AutoreleasePoolsDrainInnermostFirst)
{
    const long before = QNDebugGetLiveObjectCount("QNStringRef");
    // Pools nest: each autorelease goes to the innermost pool that is still open.
    QNAutoreleasePoolRef outer = QNAutoreleasePoolCreate();
    QNAutorelease(Str("outer"));
    QNAutoreleasePoolRef inner = QNAutoreleasePoolCreate();
    QNStringRef kept = static_cast<QNStringRef>(QNAutorelease(Str("inner")));
    EXPECT_EQ(Text(kept), "inner"); // valid until its pool drains
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), before + 2);

    // Releasing the inner pool drains it, freeing "inner" and leaving only "outer" alive.
    QNRelease(inner);
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), before + 1);
    // What is autoreleased after the inner pool is gone goes to the outer one.
    QNAutorelease(Str("later"));
    // Releasing the outer pool frees both "outer" and "later".
    QNRelease(outer);
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), before);
}

TEST_F(ObjectModel, DefaultPoolTakesWhatIsAutoreleasedWithoutAPool)
{
    const long before = QNDebugGetLiveObjectCount("QNStringRef");
    // With no pool open, the object goes to the calling thread's default pool and stays alive
    // until that pool drains.
    QNAutorelease(Str("no pool open"));
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), before + 1);
    QNAutoreleasePoolDrainDefault();
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), before);

    // A thread's default pool drains when the thread ends.
    std::thread worker([] { QNAutorelease(Str("thread")); });
    // The worker's string is gone by the time join returns.
    worker.join();
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNStringRef"), before);
}

TEST_F(ObjectModel, DynamicCastByTypeName)
{
    Ref string(Str("s"));
    Ref number(QNNumberCreateWithInteger(1));
    Ref array(QNArrayCreate());
    Ref dictionary(QNDictionaryCreate());
    Ref data(QNDataCreate());
    const struct
    {
        QNTypeRef object;
        const char* typeName;
    } objects[] = {{string.ref, "QNStringRef"}, {number.ref, "QNNumberRef"},
                   {array.ref, "QNArrayRef"},   {dictionary.ref, "QNDictionaryRef"},
                   {data.ref, "QNDataRef"},     {kQNBooleanTrue, "QNBooleanRef"}};
    // Two names here belong to kinds never created in this test; a cast succeeds only for an exact
    // name match.
    const char* const names[] = {"QNStringRef", "QNNumberRef",  "QNArrayRef",   "QNDictionaryRef",
                                 "QNDataRef",   "QNBooleanRef", "QNLibraryRef", "QNHardwareDeviceRef"};
    for (const auto& entry : objects) {
        EXPECT_STREQ(QNGetTypeName(entry.object), entry.typeName);
        for (const char* name : names) {
            const bool same = std::strcmp(name, entry.typeName) == 0;
            EXPECT_EQ(__QNDynamicCastHelper(entry.object, name), same ? entry.object : nullptr)
                << entry.typeName << " cast to " << name;
        }
    }
    EXPECT_EQ(QNDynamicCast(string.ref, QNStringRef), string.ref);
    EXPECT_EQ(QNDynamicCast(number.ref, QNStringRef), nullptr);
    // A null object and a null type name both give null.
    EXPECT_EQ(__QNDynamicCastHelper(nullptr, "QNStringRef"), nullptr);
    EXPECT_EQ(__QNDynamicCastHelper(string.ref, nullptr), nullptr);
}

TEST_F(ObjectModel, LaterKindsRegisterThemselves)
{
    using QuenraDevice::ToRef;
    const long before = QNDebugGetLiveObjectCount("QNTestThingRef");
    // ToRef hands the new object over with its initial +1 reference, which the releases below give
    // back.
    QNTypeRef thing = ToRef<QNTypeRef>(new TestThing);
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNTestThingRef"), before + 1);
    EXPECT_EQ(__QNDynamicCastHelper(thing, "QNTestThingRef"), thing);
    EXPECT_EQ(__QNDynamicCastHelper(thing, "QNStringRef"), nullptr);
    EXPECT_NE(QuenraDevice::ObjectCast<TestThing>(thing), nullptr);

    // Objects with identity: equal to themselves only, copied by reference.
    QNTypeRef other = ToRef<QNTypeRef>(new TestThing);
    EXPECT_TRUE(QNEqual(thing, thing));
    EXPECT_FALSE(QNEqual(thing, other));
    // Different things still hash alike, which keeps hashes consistent with identity equality.
    EXPECT_EQ(QNHash(thing), QNHash(other));
    QNTypeRef copy = QNCopy(thing);
    EXPECT_EQ(copy, thing);
    QNRelease(copy);

    Ref description(QNCopyDescription(thing));
    // The description starts with the type name and the object's address.
    EXPECT_EQ(Text(description.ref).rfind("<QNTestThingRef 0x", 0), 0u);
    QNRelease(other);
    QNRelease(thing);
    EXPECT_EQ(QNDebugGetLiveObjectCount("QNTestThingRef"), before);
}

TEST_F(ObjectModel, CopyOfAGraphIsIndependent)
{
    Ref root(QNDictionaryCreate());
    Ref list(QNArrayCreate());
    Ref bytes(QNDataCreateWithBytes("abc", 3));
    Ref name(Str("name"));
    QNArrayAppendValue(list.as<QNArrayRef>(), bytes.ref);
    // The constant key strings are never freed, so they need no Ref.
    QNDictionarySetObjectForKey(root.as<QNDictionaryRef>(), list.ref, QNConstStringCreateWithCString("List"));
    QNDictionarySetObjectForKey(root.as<QNDictionaryRef>(), name.ref, QNConstStringCreateWithCString("Name"));

    Ref copy(QNCopy(root.ref));
    // QNCopy of a dictionary yields a new object equal to the original, with the same hash.
    ASSERT_NE(copy.ref, root.ref);
    EXPECT_TRUE(QNEqual(copy.ref, root.ref));
    EXPECT_EQ(QNHash(copy.ref), QNHash(root.ref));

    // Change every level of the copy.
    auto copiedList = static_cast<QNArrayRef>(
        QNDictionaryGetObjectForKey(copy.as<QNDictionaryRef>(), QNConstStringCreateWithCString("List")));
    ASSERT_NE(copiedList, list.ref);
    auto copiedBytes = static_cast<QNDataRef>(QNArrayGetValueAtIndex(copiedList, 0));
    ASSERT_NE(copiedBytes, bytes.ref);
    // The edits below touch the copied bytes, the copied list and the copied dictionary; the
    // checks after them show each original unchanged.
    QNDataAppendBytes(copiedBytes, "d", 1);
    QNArrayAppendValue(copiedList, name.ref);
    QNDictionarySetObjectForKey(copy.as<QNDictionaryRef>(), name.ref,
                                QNConstStringCreateWithCString("Extra"));

    EXPECT_FALSE(QNEqual(copy.ref, root.ref));
    EXPECT_EQ(QNDataGetLength(bytes.as<QNDataRef>()), 3u);
    EXPECT_EQ(QNArrayGetCount(list.as<QNArrayRef>()), 1);
    EXPECT_EQ(QNDictionaryGetCount(root.as<QNDictionaryRef>()), 2);
    // Immutable strings are shared rather than copied.
    Ref stringCopy(QNCopy(name.ref));
    EXPECT_EQ(stringCopy.ref, name.ref);
}

TEST_F(ObjectModel, EqualityAndHashAgree)
{
    Ref one(QNNumberCreateWithInteger(1));
    Ref oneReal(QNNumberCreateWithDouble(1.0));
    Ref half(QNNumberCreateWithDouble(0.5));
    Ref zero(QNNumberCreateWithDouble(0.0));
    Ref minusZero(QNNumberCreateWithDouble(-0.0));
    Ref nan1(QNNumberCreateWithDouble(std::nan("1")));
    Ref nan2(QNNumberCreateWithDouble(-std::nan("2")));
    Ref big(QNNumberCreateWithInteger(std::numeric_limits<int64_t>::max()));
    Ref bigReal(QNNumberCreateWithDouble(9223372036854775807.0)); // 2^63, not equal to INT64_MAX
    Ref a(Str("abc"));
    Ref a2(Str("abc"));
    Ref upper(Str("ABC"));
    Ref data1(QNDataCreateWithBytes("abc", 3));
    Ref data2(QNDataCreateWithBytes("abc", 3));

    const struct
    {
        QNTypeRef left, right;
        bool equal;
    } cases[] = {
        {one.ref, oneReal.ref, true},
        {one.ref, half.ref, false},
        {zero.ref, minusZero.ref, true},
        {nan1.ref, nan2.ref, true},
        {big.ref, bigReal.ref, false},
        {a.ref, a2.ref, true},
        {a.ref, upper.ref, false},
        {data1.ref, data2.ref, true},
        {a.ref, data1.ref, false},        // same bytes, other kind
        {one.ref, kQNBooleanTrue, false}, // a boolean is no number
        {kQNBooleanTrue, kQNBooleanTrue, true},
        {a.ref, nullptr, false},
    };
    for (const auto& c : cases) {
        // The description is autoreleased into the default pool, drained below so LiveObjectCheck
        // sees no leftover strings.
        EXPECT_EQ(QNEqual(c.left, c.right), c.equal) << Text(QNAutorelease(QNCopyDescription(c.left)));
        // Equality is checked in both directions, and the hashes must match whenever the objects
        // are equal.
        EXPECT_EQ(QNEqual(c.right, c.left), c.equal);
        if (c.equal) {
            EXPECT_EQ(QNHash(c.left), QNHash(c.right));
        }
    }
    QNAutoreleasePoolDrainDefault();

    // Containers: arrays by order, dictionaries whatever the order they were filled in.
    Ref list1(QNArrayCreate());
    Ref list2(QNArrayCreate());
    QNArrayAppendValue(list1.as<QNArrayRef>(), a.ref);
    QNArrayAppendValue(list1.as<QNArrayRef>(), one.ref);
    QNArrayAppendValue(list2.as<QNArrayRef>(), one.ref);
    QNArrayAppendValue(list2.as<QNArrayRef>(), a.ref);
    // Arrays compare element by element in order, so the same items swapped are unequal.
    EXPECT_FALSE(QNEqual(list1.ref, list2.ref));
    Ref dict1(QNDictionaryCreate());
    Ref dict2(QNDictionaryCreate());
    QNDictionarySetObjectForKey(dict1.as<QNDictionaryRef>(), one.ref, a.ref);
    QNDictionarySetObjectForKey(dict1.as<QNDictionaryRef>(), half.ref, upper.ref);
    QNDictionarySetObjectForKey(dict2.as<QNDictionaryRef>(), half.ref, upper.ref);
    // dict2 is filled in the other order, with equal but distinct objects (oneReal and a2) in the
    // first entry, and still matches dict1 in value and hash.
    QNDictionarySetObjectForKey(dict2.as<QNDictionaryRef>(), oneReal.ref, a2.ref);
    EXPECT_TRUE(QNEqual(dict1.ref, dict2.ref));
    EXPECT_EQ(QNHash(dict1.ref), QNHash(dict2.ref));
    // Giving one key a different value breaks equality.
    QNDictionarySetObjectForKey(dict2.as<QNDictionaryRef>(), half.ref, a.ref);
    EXPECT_FALSE(QNEqual(dict1.ref, dict2.ref));
}

TEST_F(ObjectModel, StringHashIsTheFixedTextHash)
{
    // Lock-file names of different processes meet only if these agree everywhere.
    for (const char* text : {"", "a", "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", "Grün ✓"}) {
        Ref string(Str(text));
        // String hashes must equal HashText on the same bytes, including empty and non-ASCII text.
        EXPECT_EQ(QNHash(string.ref), QuenraDevice::HashText(text)) << text;
    }
    // 32-bit FNV-1a, as signed numbers: a change here moves every lock file.
    Ref empty(Str(""));
    Ref a(Str("a"));
    // With no bytes folded in, the hash is the FNV-1a 32-bit offset basis 2166136261, read as a
    // signed value.
    EXPECT_EQ(QNHash(empty.ref), -2128831035);
    EXPECT_EQ(QNHash(a.ref), -468965076);
}

TEST_F(ObjectModel, StringsHoldValidTextOnly)
{
    EXPECT_EQ(QNStringCreateWithCString(nullptr), nullptr);
    EXPECT_EQ(QNStringCreateWithCString("\xc3\x28"), nullptr);     // broken sequence
    EXPECT_EQ(QNStringCreateWithCString("\xed\xa0\x80"), nullptr); // UTF-16 surrogate
    EXPECT_EQ(QNStringCreateWithCString("\xc0\xaf"), nullptr);     // overlong
    EXPECT_EQ(QNStringCreateWithBytes("a\0b", 3), nullptr);
    EXPECT_EQ(QNConstStringCreateWithCString("\xff"), nullptr);

    // "Grün" is five bytes, because ü takes two in UTF-8, and the length counts bytes.
    Ref text(QNStringCreateWithBytes("Grün", 5));
    ASSERT_NE(text.ref, nullptr);
    EXPECT_EQ(QNStringGetLength(text.as<QNStringRef>()), 5u);
    EXPECT_STREQ(QNStringGetCStringUsingEncoding(text.as<QNStringRef>(), kQNStringEncodingUTF8), "Grün");
    // Any encoding other than kQNStringEncodingUTF8 gives null here.
    EXPECT_EQ(QNStringGetCStringUsingEncoding(text.as<QNStringRef>(), 7), nullptr);
    // A string read as the wrong kind answers nothing rather than garbage.
    Ref number(QNNumberCreateWithInteger(3));
    EXPECT_EQ(QNStringGetCString(number.as<QNStringRef>()), nullptr);
}

TEST_F(ObjectModel, StringCompareWithAndWithoutCase)
{
    Ref path(Str("/sys/devices/USB1/1-2"));
    Ref lower(Str("/sys/devices/usb1/1-2"));
    Ref longer(Str("/sys/devices/usb1/1-2.1"));
    // Case-insensitive comparison folds "USB1" to "usb1".
    EXPECT_EQ(QNStringCompare(path.as<QNStringRef>(), lower.as<QNStringRef>(), kQNCompareCaseInsensitive), 0);
    // Case-sensitive comparison orders by byte, and 'U' comes before 'u'.
    EXPECT_LT(QNStringCompare(path.as<QNStringRef>(), lower.as<QNStringRef>(), 0), 0);
    // A string sorts before any longer string that it starts.
    EXPECT_LT(QNStringCompare(lower.as<QNStringRef>(), longer.as<QNStringRef>(), 1), 0);
    EXPECT_GT(QNStringCompare(longer.as<QNStringRef>(), path.as<QNStringRef>(), 1), 0);
    EXPECT_EQ(QNStringCompare(path.as<QNStringRef>(), path.as<QNStringRef>(), 0), 0);
    // Only ASCII letters fold: "Ü" and "ü" stay different.
    Ref upperUmlaut(Str("Ü"));
    Ref lowerUmlaut(Str("ü"));
    EXPECT_NE(QNStringCompare(upperUmlaut.as<QNStringRef>(), lowerUmlaut.as<QNStringRef>(), 1), 0);
    // Null sorts before every string, and two nulls compare equal.
    EXPECT_LT(QNStringCompare(nullptr, path.as<QNStringRef>(), 1), 0);
    EXPECT_EQ(QNStringCompare(nullptr, nullptr, 1), 0);
}

TEST_F(ObjectModel, ArrayEditing)
{
    Ref array(QNArrayCreate());
    auto list = array.as<QNArrayRef>();
    Ref a(Str("a"));
    Ref b(Str("b"));
    Ref c(Str("c"));
    QNArrayAppendValue(list, a.ref);
    QNArrayInsertValueAtIndex(list, 0, b.ref); // b a
    QNArrayInsertValueAtIndex(list, 2, c.ref); // b a c
    QNArrayInsertValueAtIndex(list, 9, c.ref); // out of range: nothing
    QNArraySetValueAtIndex(list, 1, c.ref);    // b c c
    QNArraySetValueAtIndex(list, 2, c.ref);    // replacing a value by itself
    // The insert at index 9 was refused, so three elements remain.
    ASSERT_EQ(QNArrayGetCount(list), 3);
    EXPECT_EQ(QNArrayGetValueAtIndex(list, 0), b.ref);
    EXPECT_EQ(QNArrayGetValueAtIndex(list, 1), c.ref);
    EXPECT_EQ(QNArrayGetValueAtIndex(list, 3), nullptr);
    EXPECT_EQ(QNArrayGetValueAtIndex(list, -1), nullptr);
    EXPECT_EQ(QNArrayGetFirstIndexOfValue(list, c.ref), 1);
    EXPECT_EQ(QNArrayGetFirstIndexOfValue(list, a.ref), -1);
    // "a" was replaced out of the array, so only its Ref still holds it.
    EXPECT_EQ(QNDebugGetRetainCount(a.ref), 1);
    // "c" is held by its Ref and by the array slots at indexes 1 and 2, for three references.
    EXPECT_EQ(QNDebugGetRetainCount(c.ref), 3);
    QNArrayRemoveValueAtIndex(list, 0);
    // Removing at an out-of-range index does nothing, leaving two elements.
    QNArrayRemoveValueAtIndex(list, 5);
    EXPECT_EQ(QNArrayGetCount(list), 2);
    QNArrayRemoveAllValues(list);
    EXPECT_EQ(QNArrayGetCount(list), 0);
    // Clearing the array gave back both of its references to "c".
    EXPECT_EQ(QNDebugGetRetainCount(c.ref), 1);
    // Calls on the wrong kind of object do nothing.
    QNArrayAppendValue(a.as<QNArrayRef>(), b.ref);
    EXPECT_EQ(QNArrayGetCount(a.as<QNArrayRef>()), 0);
}

TEST_F(ObjectModel, DictionaryKeysOfAnyKindInInsertionOrder)
{
    Ref dictionary(QNDictionaryCreate());
    auto dict = dictionary.as<QNDictionaryRef>();
    Ref value(Str("v"));
    Ref numberKey(QNNumberCreateWithInteger(7));
    Ref sameNumber(QNNumberCreateWithDouble(7.0));
    Ref listKey(QNArrayCreate());
    QNDictionarySetObjectForKey(dict, value.ref, QNConstStringCreateWithCString("b"));
    QNDictionarySetObjectForKey(dict, value.ref, numberKey.ref);
    QNDictionarySetObjectForKey(dict, value.ref, listKey.ref);
    QNDictionarySetObjectForKey(dict, value.ref, QNConstStringCreateWithCString("a"));
    QNDictionarySetObjectForKey(dict, kQNBooleanTrue, QNConstStringCreateWithCString("b")); // keeps its place

    // Keys match by equality, not identity, so the real 7.0 finds the integer key 7.
    EXPECT_EQ(QNDictionaryGetObjectForKey(dict, sameNumber.ref), value.ref);
    // The dictionary copied the mutable key: changing the caller's array does not lose the entry.
    QNArrayAppendValue(listKey.as<QNArrayRef>(), value.ref);
    EXPECT_EQ(QNDictionaryGetObjectForKey(dict, listKey.ref), nullptr);
    Ref emptyList(QNArrayCreate());
    // The stored key is still the empty copy, so an equal empty array finds it.
    EXPECT_EQ(QNDictionaryGetObjectForKey(dict, emptyList.ref), value.ref);

    {
        Ref keys(QNDictionaryCopyAllKeys(dict));
        auto keyList = keys.as<QNArrayRef>();
        ASSERT_EQ(QNArrayGetCount(keyList), 4);
        EXPECT_EQ(Text(QNArrayGetValueAtIndex(keyList, 0)), "b");
        EXPECT_TRUE(QNEqual(QNArrayGetValueAtIndex(keyList, 1), numberKey.ref));
        EXPECT_EQ(Text(QNArrayGetValueAtIndex(keyList, 3)), "a");
        Ref values(QNDictionaryCopyAllValues(dict));
        // The value for "b" was replaced by true, and it stays in the first place.
        EXPECT_EQ(QNArrayGetValueAtIndex(values.as<QNArrayRef>(), 0), kQNBooleanTrue);
    }
    QNDictionaryRemoveObjectForKey(dict, numberKey.ref);
    EXPECT_FALSE(QNDictionaryContainsKey(dict, sameNumber.ref));
    EXPECT_TRUE(QNDictionaryContainsKey(dict, QNConstStringCreateWithCString("a")));
    EXPECT_EQ(QNDictionaryGetCount(dict), 3);
    QNDictionaryRemoveAllObjects(dict);
    EXPECT_EQ(QNDictionaryGetCount(dict), 0);
    // The caller's list key holds value since the append above; the dictionary's copy of that key
    // held nothing.
    EXPECT_EQ(QNDebugGetRetainCount(value.ref), 2); // itself and the caller's list key
}

// Small dictionaries look keys up one by one, large ones through an index: both must find,
// replace and remove, across the boundary in both directions.
TEST_F(ObjectModel, DictionariesOfManyKeys)
{
    Ref dictionary(QNDictionaryCreate());
    auto dict = dictionary.as<QNDictionaryRef>();
    constexpr int kKeys = 40;
    // The second round replaces all 40 values in place, so the count stays 40 and each key now
    // reads i * 10 + 1.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kKeys; ++i) {
            Ref key(QNStringCreateWithInteger(i));
            Ref value(QNNumberCreateWithInteger(i * 10 + round));
            QNDictionarySetObjectForKey(dict, value.ref, key.ref);
        }
        ASSERT_EQ(QNDictionaryGetCount(dict), kKeys);
        for (int i = 0; i < kKeys; ++i) {
            Ref key(QNStringCreateWithInteger(i));
            EXPECT_EQ(
                QNNumberGetInteger(static_cast<QNNumberRef>(QNDictionaryGetObjectForKey(dict, key.ref))),
                i * 10 + round)
                << i;
        }
    }
    // This removes the odd keys from 39 down to 1, which is 20 removals, leaving the even keys.
    for (int i = kKeys - 1; i >= 0; i -= 2) {
        Ref key(QNStringCreateWithInteger(i));
        QNDictionaryRemoveObjectForKey(dict, key.ref);
    }
    EXPECT_EQ(QNDictionaryGetCount(dict), kKeys / 2);
    for (int i = 0; i < kKeys; ++i) {
        Ref key(QNStringCreateWithInteger(i));
        EXPECT_EQ(QNDictionaryContainsKey(dict, key.ref), i % 2 == 0) << i;
    }
    Ref copy(QNCopy(dictionary.ref));
    EXPECT_TRUE(QNEqual(copy.ref, dictionary.ref));
    // Key 38 is even, so it survived the removals and must appear in the copy as well.
    Ref key(QNStringCreateWithInteger(38));
    EXPECT_TRUE(QNDictionaryContainsKey(copy.as<QNDictionaryRef>(), key.ref));
}

TEST_F(ObjectModel, DataBytes)
{
    Ref data(QNDataCreate());
    auto bytes = data.as<QNDataRef>();
    EXPECT_EQ(QNDataGetLength(bytes), 0u);
    // An empty data object still returns a non-null byte pointer.
    EXPECT_NE(QNDataGetBytes(bytes), nullptr);
    QNDataAppendBytes(bytes, "\x00\x01\x02", 3);
    // Appending the object's own bytes must not read memory that moved.
    for (int i = 0; i < 6; ++i)
        QNDataAppendBytes(bytes, QNDataGetBytes(bytes), QNDataGetLength(bytes));
    ASSERT_EQ(QNDataGetLength(bytes), 3u * 64);
    EXPECT_EQ(std::memcmp(static_cast<const char*>(QNDataGetBytes(bytes)) + 189, "\x00\x01\x02", 3), 0);
    QNDataRemoveAllBytes(bytes);
    EXPECT_EQ(QNDataGetLength(bytes), 0u);
    // A null pointer with a nonzero length is refused, while a null pointer with length 0 gives
    // empty data.
    EXPECT_EQ(QNDataCreateWithBytes(nullptr, 4), nullptr);
    Ref empty(QNDataCreateWithBytes(nullptr, 0));
    EXPECT_EQ(QNDataGetLength(empty.as<QNDataRef>()), 0u);
}

TEST_F(ObjectModel, DescriptionsAreReadable)
{
    Ref dictionary(QNDictionaryCreate());
    Ref list(QNArrayCreate());
    Ref number(QNNumberCreateWithDouble(0.25));
    Ref text(Str("say \"hi\""));
    QNArrayAppendValue(list.as<QNArrayRef>(), number.ref);
    QNArrayAppendValue(list.as<QNArrayRef>(), text.ref);
    QNDictionarySetObjectForKey(dictionary.as<QNDictionaryRef>(), list.ref,
                                QNConstStringCreateWithCString("Values"));
    Ref description(QNCopyDescription(dictionary.ref));
    // Dictionaries print as { key = value; }, arrays as ( a, b ), and strings in quotes with inner
    // quotes escaped by a backslash.
    EXPECT_EQ(Text(description.ref), "{ \"Values\" = ( 0.25, \"say \\\"hi\\\"\" ); }");
    QNShow(dictionary.ref);
    // QNShow accepts null.
    QNShow(nullptr);
}

TEST_F(ObjectModel, RetainAndReleaseFromManyThreads)
{
    Ref shared(Str("shared"));
    std::vector<std::thread> threads;
    // Eight threads each do 20000 retain/release pairs; the count returns to 1 only if no update
    // is lost.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&shared] {
            for (int i = 0; i < 20000; ++i) {
                QNRetain(shared.ref);
                QNRelease(shared.ref);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(QNDebugGetRetainCount(shared.ref), 1);
}
