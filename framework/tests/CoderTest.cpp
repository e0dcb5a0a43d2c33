/*
 * Checks the property-list coder in both directions. Graphs built through the C API must encode
 * and then decode to equal graphs, keeping number kinds, double bits and key order. Graphs that
 * cannot be carried, and hand-assembled byte lists that are malformed, cyclic, too deep or too
 * costly, must be refused by this coder and by the reference decoder alike. Append and Set hand
 * the caller's reference to the container, and Ref releases what a test holds when it leaves
 * scope.
 */
#include "../src/BinaryPlistReader.h"
#include "DecimalCommaLocale.h"
#include "LiveObjectCheck.h"
#include "PlistReferenceCoder.h"

#include "QuenraDevice/QuenraDevice.h"
#include "QuenraDevice/RefObject.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Owns one reference to a framework object and releases it at scope end. Copying is deleted so
// that each held reference is released once.
struct Ref
{
    explicit Ref(QNTypeRef object) : ref(object) {}
    ~Ref() { QNRelease(ref); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    QNTypeRef ref;
};

// Consumes the caller's reference to value by releasing it after the append, so a freshly created
// object can be passed inline without leaking. Objects still in use must be retained first, as
// done for the booleans below.
void Append(QNTypeRef array, QNTypeRef value)
{
    QNArrayAppendValue(static_cast<QNArrayRef>(array), value);
    QNRelease(value);
}

// The framework call takes the value before the key. Like Append, this releases value after
// storing it. The key comes from QNConstStringCreateWithCString and is not released here.
void Set(QNTypeRef dictionary, const char* key, QNTypeRef value)
{
    QNDictionarySetObjectForKey(static_cast<QNDictionaryRef>(dictionary), value,
                                QNConstStringCreateWithCString(key));
    QNRelease(value);
}

QNStringRef Str(const char* text)
{
    return QNStringCreateWithCString(text);
}

// An empty vector stands for a refused encoding, which is how tests detect refusal through this
// helper. Otherwise the bytes are copied out before Ref releases the data object.
Bytes Encode(QNTypeRef root)
{
    Ref data(QNCoderCopyEncodedDataWithRootObject(root));
    if (!data.ref)
        return {};
    const auto* first = static_cast<const unsigned char*>(QNDataGetBytes(static_cast<QNDataRef>(data.ref)));
    return Bytes(first, first + QNDataGetLength(static_cast<QNDataRef>(data.ref)));
}

// The caller owns the result, which is nullptr when decoding fails; tests wrap it in Ref.
QNTypeRef Decode(const Bytes& bytes)
{
    return QNCoderCopyDecodedRootObjectWithBytes(bytes.data(), bytes.size());
}

// Doubles are compared by bit pattern, because == treats -0.0 and 0.0 as equal and never matches
// NaN.
std::uint64_t Bits(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Values a lossy writer would alter: negative zero, the smallest subnormal, the smallest normal,
// the extremes, both infinities, and fractions with no short exact decimal form. There are 11
// entries, so the NaN appended after them sits at index 11.
const double kDoubles[] = {0.1,     -0.0,     1.5,      1.0 / 3,   5e-324, DBL_MIN,
                           DBL_MAX, -DBL_MAX, INFINITY, -INFINITY, 1e-7};
// Values on both sides of the one-, two-, four- and eight-byte limits, plus the signed extremes,
// so every integer width is written and read back.
const int64_t kIntegers[] = {0,     1,         -1,        255,          256,       65535,
                             65536, INT32_MAX, INT32_MIN, 4294967296LL, INT64_MAX, INT64_MIN};

// A graph with every kind of object the coder carries.
QNTypeRef MakeEveryKind()
{
    QNTypeRef root = QNDictionaryCreate();
    QNTypeRef integers = QNArrayCreate();
    for (int64_t value : kIntegers)
        Append(integers, QNNumberCreateWithInteger(value));
    Set(root, "Integers", integers);
    QNTypeRef doubles = QNArrayCreate();
    for (double value : kDoubles)
        Append(doubles, QNNumberCreateWithDouble(value));
    Append(doubles, QNNumberCreateWithDouble(std::nan("")));
    Set(root, "Doubles", doubles);
    QNTypeRef strings = QNArrayCreate();
    // 300 characters, too many for a one-byte length.
    const std::string longText(300, 'x');
    // The third text mixes a two-byte letter, a three-byte symbol and a character outside the
    // Basic Multilingual Plane. The fourth holds a quote and a backslash.
    for (const char* text : {"", "plain", "Grün ✓ 𝄞", "quote \" and \\", longText.c_str()})
        Append(strings, Str(text));
    Set(root, "Strings", strings);
    Set(root, "True", QNRetain(kQNBooleanTrue));
    Set(root, "False", QNRetain(kQNBooleanFalse));
    Set(root, "Empty data", QNDataCreate());
    // 70000 bytes, more than a two-byte length holds. The byte at i is i * 7 truncated, so the
    // content is not uniform.
    Bytes blob(70000);
    for (std::size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<unsigned char>(i * 7);
    Set(root, "Data", QNDataCreateWithBytes(blob.data(), blob.size()));
    // Empty containers nested inside a container must come back empty, not missing.
    QNTypeRef nested = QNArrayCreate();
    Append(nested, QNArrayCreate());
    Append(nested, QNDictionaryCreate());
    Set(root, "Nested", nested);
    return root;
}

// A binary property list assembled by hand from object bytes, with one-byte
// references (fewer than 256 objects) and offsets of one or two bytes.
Bytes MakePlist(const std::vector<Bytes>& objects, std::uint64_t root = 0)
{
    // Offsets count from the start of the output, header included. The offset table follows the
    // objects, then a 32-byte trailer: six zero bytes, offset size, reference size, and then
    // object count, root index and table position as eight big-endian bytes each.
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::size_t> offsets;
    for (const Bytes& object : objects) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    }
    const std::size_t table = out.size();
    // Two-byte offsets are used once the table starts at 256 or later. Each object must still
    // start below 65536, since only the low two bytes of its offset are written.
    const unsigned offsetSize = table < 256 ? 1 : 2;
    for (std::size_t offset : offsets) {
        if (offsetSize == 2)
            out.push_back(static_cast<unsigned char>(offset >> 8));
        out.push_back(static_cast<unsigned char>(offset));
    }
    auto put64 = [&out](std::uint64_t value) {
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<unsigned char>(value >> shift));
    };
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<unsigned char>(offsetSize));
    // References are one byte wide, so only objects 0 to 255 can be referenced.
    out.push_back(1);
    put64(objects.size());
    put64(root);
    put64(table);
    return out;
}

// A chain of one-element arrays `depth` deep around a boolean.
Bytes MakeArrayChain(unsigned depth)
{
    // Object i is an array whose one reference is i + 1, so object 0 is the root and the boolean
    // sits at index depth.
    std::vector<Bytes> objects;
    for (unsigned i = 0; i < depth; ++i)
        objects.push_back({0xA1, static_cast<unsigned char>(i + 1)});
    objects.push_back({0x09});
    return MakePlist(objects);
}

using Coder = LiveObjectCheck;

} // namespace

TEST_F(Coder, EveryKindRoundTrips)
{
    Ref original(MakeEveryKind());
    const Bytes encoded = Encode(original.ref);
    ASSERT_FALSE(encoded.empty());
    Ref decoded(Decode(encoded));
    ASSERT_NE(decoded.ref, nullptr);
    EXPECT_TRUE(QNEqual(decoded.ref, original.ref));

    // Beyond equality: the kind of every number and the bits of every double.
    auto list = [&decoded](const char* key) {
        // The returned array is not owned, so it is not released.
        return static_cast<QNArrayRef>(QNDictionaryGetObjectForKey(static_cast<QNDictionaryRef>(decoded.ref),
                                                                   QNConstStringCreateWithCString(key)));
    };
    QNArrayRef integers = list("Integers");
    // Relies on the decoded array keeping the order of kIntegers.
    for (long i = 0; i < QNArrayGetCount(integers); ++i) {
        auto number = static_cast<QNNumberRef>(QNArrayGetValueAtIndex(integers, i));
        // The number's kind is checked separately from its value, so an integer must not come back
        // as a real.
        EXPECT_FALSE(QNNumberIsFloatType(number));
        EXPECT_EQ(QNNumberGetInteger(number), kIntegers[i]);
    }
    QNArrayRef doubles = list("Doubles");
    // One more than kDoubles, for the NaN.
    ASSERT_EQ(QNArrayGetCount(doubles), static_cast<long>(std::size(kDoubles)) + 1);
    for (std::size_t i = 0; i < std::size(kDoubles); ++i) {
        auto number = static_cast<QNNumberRef>(QNArrayGetValueAtIndex(doubles, static_cast<long>(i)));
        EXPECT_TRUE(QNNumberIsFloatType(number));
        EXPECT_EQ(Bits(QNNumberGetDouble(number)), Bits(kDoubles[i])) << kDoubles[i];
    }
    // NaN has no bit-exact expectation here, only that it stays NaN.
    EXPECT_TRUE(std::isnan(QNNumberGetDouble(static_cast<QNNumberRef>(QNArrayGetValueAtIndex(doubles, 11)))));
}

TEST_F(Coder, RootsThePartsEncode)
{
    // The command table: a dictionary from command name to its argument names.
    Ref table(QNDictionaryCreate());
    // Each command maps to an array holding "Mode"; Set hands each array over to the table.
    for (const char* command : {"Measure", "Calibrate", "SetMode", "GetCommands"}) {
        QNTypeRef arguments = QNArrayCreate();
        Append(arguments, Str("Mode"));
        Set(table.ref, command, arguments);
    }
    // The file list: an array of dictionaries of strings.
    Ref files(QNArrayCreate());
    for (const char* sku : {"F-100", "F-200"}) {
        QNTypeRef record = QNDictionaryCreate();
        Set(record, "SKU", Str(sku));
        Set(record, "ByteLength", Str("-1"));
        Append(files.ref, record);
    }
    // The preferred fandeck: a single string, empty when there is none.
    Ref name(Str(""));

    // Dictionary, array and string roots each encode to the same bytes twice and decode equal. The
    // type name must match as well, so the empty string comes back as a string.
    for (QNTypeRef root : {table.ref, files.ref, name.ref}) {
        const Bytes encoded = Encode(root);
        EXPECT_EQ(Encode(root), encoded) << "encoding is deterministic";
        Ref decoded(Decode(encoded));
        EXPECT_TRUE(QNEqual(decoded.ref, root));
        EXPECT_STREQ(QNGetTypeName(decoded.ref), QNGetTypeName(root));
    }
    // Keys come back in the order they were set.
    Ref decoded(Decode(Encode(table.ref)));
    // Indexes 0 and 3 are the first and last commands set, so the decoded keys keep insertion
    // order.
    Ref keys(QNDictionaryCopyAllKeys(static_cast<QNDictionaryRef>(decoded.ref)));
    EXPECT_STREQ(QNStringGetCString(
                     static_cast<QNStringRef>(QNArrayGetValueAtIndex(static_cast<QNArrayRef>(keys.ref), 0))),
                 "Measure");
    EXPECT_STREQ(QNStringGetCString(
                     static_cast<QNStringRef>(QNArrayGetValueAtIndex(static_cast<QNArrayRef>(keys.ref), 3))),
                 "GetCommands");
}

TEST_F(Coder, EncodingRefusesWhatCannotTravel)
{
    Ref numberKeyed(QNDictionaryCreate());
    Ref seven(QNNumberCreateWithInteger(7));
    // The number 7 is both key and value, so the dictionary has a key that is not a string.
    QNDictionarySetObjectForKey(static_cast<QNDictionaryRef>(numberKeyed.ref), seven.ref, seven.ref);

    // A RefObject with a type of its own, which the coder must refuse both as a root and as an
    // array element.
    class Opaque final : public QuenraDevice::RefObject
    {
    public:
        static const QuenraDevice::ObjectType& Type()
        {
            static const QuenraDevice::ObjectType type("QNCoderTestOpaqueRef");
            return type;
        }
        Opaque() : RefObject(Type()) {}
    };
    Ref opaque(QuenraDevice::ToRef<QNTypeRef>(new Opaque));
    Ref holdsOpaque(QNArrayCreate());
    QNArrayAppendValue(static_cast<QNArrayRef>(holdsOpaque.ref), opaque.ref);

    // Nesting: the deepest allowed graph encodes, one level more does not.
    auto chain = [](int depth) {
        // Starts from a retained true so that each Append can consume the previous root. The
        // result holds depth arrays and is owned by the caller.
        QNTypeRef root = QNRetain(kQNBooleanTrue);
        for (int i = 0; i < depth; ++i) {
            QNTypeRef array = QNArrayCreate();
            Append(array, root);
            root = array;
        }
        return root;
    };
    Ref deepest(chain(kQNCoderMaxDepth));
    Ref tooDeep(chain(kQNCoderMaxDepth + 1));

    EXPECT_EQ(QNCoderCopyEncodedDataWithRootObject(nullptr), nullptr);
    EXPECT_EQ(QNCoderCopyEncodedDataWithRootObject(numberKeyed.ref), nullptr);
    EXPECT_EQ(QNCoderCopyEncodedDataWithRootObject(opaque.ref), nullptr);
    EXPECT_EQ(QNCoderCopyEncodedDataWithRootObject(holdsOpaque.ref), nullptr);
    EXPECT_EQ(QNCoderCopyEncodedDataWithRootObject(tooDeep.ref), nullptr);
    // The deepest allowed chain must make a full round trip, so the depth limit is the same for
    // writing and reading.
    Ref decoded(Decode(Encode(deepest.ref)));
    EXPECT_TRUE(QNEqual(decoded.ref, deepest.ref));
}

TEST_F(Coder, HandMadeListsDecode)
{
    // The assembler below builds the malformed cases; first it must build good ones.
    Ref array(Decode(
        MakePlist({{0xA3, 1, 2, 3}, {0x10, 0x2A}, {0x51, 'a'}, {0x23, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0}})));
    ASSERT_NE(array.ref, nullptr);
    auto list = static_cast<QNArrayRef>(array.ref);
    ASSERT_EQ(QNArrayGetCount(list), 3);
    EXPECT_EQ(QNNumberGetInteger(static_cast<QNNumberRef>(QNArrayGetValueAtIndex(list, 0))), 42);
    EXPECT_STREQ(QNStringGetCString(static_cast<QNStringRef>(QNArrayGetValueAtIndex(list, 1))), "a");
    EXPECT_EQ(QNNumberGetDouble(static_cast<QNNumberRef>(QNArrayGetValueAtIndex(list, 2))), 1.5);

    // A dictionary with a UTF-16 key, a 4-byte real and a shared scalar value.
    Ref dictionary(
        Decode(MakePlist({{0xD2, 1, 2, 3, 3}, {0x61, 0x00, 0xFC}, {0x51, 'k'}, {0x22, 0x3F, 0xC0, 0, 0}})));
    ASSERT_NE(dictionary.ref, nullptr);
    Ref umlaut(Str("ü"));
    EXPECT_EQ(QNNumberGetDouble(static_cast<QNNumberRef>(
                  QNDictionaryGetObjectForKey(static_cast<QNDictionaryRef>(dictionary.ref), umlaut.ref))),
              1.5);
    // Decoding accepts a chain exactly kQNCoderMaxDepth arrays deep; MalformedInputIsRejected
    // refuses one level more.
    Ref deepest(Decode(MakeArrayChain(kQNCoderMaxDepth)));
    EXPECT_NE(deepest.ref, nullptr);
}

TEST_F(Coder, MalformedInputIsRejected)
{
    // Patches one byte, counted from the end, of a valid two-object list. With the 32-byte
    // trailer, 26 from the end is the offset size, 25 the reference size, 17 the low byte of the
    // object count, 9 the low byte of the root index, and 1 the low byte of the table position.
    auto withTrailerByte = [](std::size_t fromEnd, unsigned char value) {
        Bytes bytes = MakePlist({{0xA1, 1}, {0x09}});
        bytes[bytes.size() - fromEnd] = value;
        return bytes;
    };
    // The patched list is 45 bytes: header 0 to 7, objects 8 to 10, offsets at 11 and 12, then the
    // trailer. So 200 objects need a table running past the end, root 2 is past both objects, and
    // a table at 250 or at 3 lies past the end or inside the header.
    const struct
    {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", {}},
        {"header only", {'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
        {"other version",
         [] {
             Bytes b = MakePlist({{0x09}});
             // Index 7 is the header's last character, the second digit of the version.
             b[7] = '1';
             return b;
         }()},
        {"text property list", Bytes(std::begin("<?xml version=\"1.0\"?><plist><true/></plist>"),
                                     std::end("<?xml version=\"1.0\"?><plist><true/></plist>"))},
        {"offset size 0", withTrailerByte(26, 0)},
        {"offset size 9", withTrailerByte(26, 9)},
        {"offset size 5", withTrailerByte(26, 5)},
        {"reference size 0", withTrailerByte(25, 0)},
        {"no objects", withTrailerByte(17, 0)},
        {"too many objects", withTrailerByte(17, 200)},
        {"root out of range", withTrailerByte(9, 2)},
        {"offset table past the end", withTrailerByte(1, 250)},
        {"offset table in the header", withTrailerByte(1, 3)},
        {"reference out of range", MakePlist({{0xA1, 7}, {0x09}})},
        {"object offset in the offset table",
         [] {
             // The objects fill bytes 8 to 10, so the offset table starts at 11. b[11] is the
             // first offset, aimed here at the table itself.
             Bytes b = MakePlist({{0xA1, 1}, {0x09}});
             b[11] = 11;
             return b;
         }()},
        {"null object", MakePlist({{0x00}})},
        {"fill object", MakePlist({{0x0F}})},
        {"date", MakePlist({{0x33, 0x41, 0xC0, 0, 0, 0, 0, 0, 0}})},
        {"UID", MakePlist({{0x80, 0x01}})},
        {"set", MakePlist({{0xC1, 1}, {0x09}})},
        {"128-bit integer", MakePlist({{0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}})},
        {"2-byte real", MakePlist({{0x21, 0x3C, 0x00}})},
        {"truncated integer", MakePlist({{0x13, 0, 0, 0}})},
        {"truncated data", MakePlist({{0x45, 1, 2}})},
        {"data count not an integer", MakePlist({{0x4F, 0x51, 5}})},
        {"data count past the end",
         MakePlist({{0x4F, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"ASCII string with NUL", MakePlist({{0x53, 'a', 0, 'b'}})},
        {"ASCII string with a high byte", MakePlist({{0x52, 0xC3, 0xBC}})},
        {"UTF-16 lone high surrogate", MakePlist({{0x62, 0xD8, 0x00, 0x00, 0x41}})},
        {"UTF-16 lone low surrogate", MakePlist({{0x61, 0xDC, 0x00}})},
        {"UTF-16 ends in a pair", MakePlist({{0x61, 0xD8, 0x34}})},
        {"UTF-16 NUL", MakePlist({{0x61, 0x00, 0x00}})},
        {"empty UTF-16 string", MakePlist({{0x60}})},
        {"integer key", MakePlist({{0xD1, 1, 2}, {0x10, 1}, {0x09}})},
        {"duplicate key", MakePlist({{0xD2, 1, 1, 2, 2}, {0x51, 'k'}, {0x09}})},
        {"truncated array", MakePlist({{0xAF, 0x10, 0x40, 1}, {0x09}})},
        {"array holding itself", MakePlist({{0xA1, 0}})},
        {"cycle through a dictionary", MakePlist({{0xA1, 1}, {0xD1, 2, 0}, {0x51, 'k'}})},
        {"shared container", MakePlist({{0xA2, 1, 1}, {0xA0}})},
        {"nested too deeply", MakeArrayChain(kQNCoderMaxDepth + 1)},
    };
    // Every case must fail in both decoders with a stated problem. The result is released anyway,
    // so an object produced by mistake does not outlive the case.
    for (const auto& c : cases) {
        for (auto decode :
             {&QuenraDevice::CopyDecodedRootObject, &QuenraDevice::ReferenceCopyDecodedRootObject}) {
            std::string problem;
            QNTypeRef decoded = decode(c.bytes.data(), c.bytes.size(), &problem);
            EXPECT_EQ(decoded, nullptr) << c.what;
            EXPECT_FALSE(problem.empty()) << c.what;
            QNRelease(decoded);
        }
    }
    // The data entry point refuses null, and also an object that is not data, even one holding
    // header-like text.
    EXPECT_EQ(QNCoderCopyDecodedRootObjectWithData(nullptr), nullptr);
    Ref notData(Str("bplist00"));
    EXPECT_EQ(QNCoderCopyDecodedRootObjectWithData(static_cast<QNDataRef>(notData.ref)), nullptr);
}

TEST_F(Coder, SharedSubgraphsCannotMultiply)
{
    // Each array holds the next one twice: a parser that expands shared objects
    // would build 2^60 nodes from these few hundred bytes.
    std::vector<Bytes> objects;
    // Object i references i + 1 twice, so 60 levels double 60 times; decoding must return nullptr
    // rather than expand them.
    for (unsigned char i = 0; i < 60; ++i)
        objects.push_back({0xA2, static_cast<unsigned char>(i + 1), static_cast<unsigned char>(i + 1)});
    objects.push_back({0x09});
    EXPECT_EQ(Decode(MakePlist(objects)), nullptr);
}

TEST_F(Coder, TruncatedAndOversizedInputIsRejected)
{
    Ref original(MakeEveryKind());
    const Bytes encoded = Encode(original.ref);
    ASSERT_FALSE(encoded.empty());
    // Every cut shorter than the whole, in steps that cover the trailer byte by byte.
    for (std::size_t length = 0; length < encoded.size();
         length += (encoded.size() - length > 64 ? 997 : 1)) {
        // While more than 64 bytes remain, the cut advances 997 bytes; after that it moves one
        // byte at a time, so every cut through the trailer and just before it is tried.
        QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithBytes(encoded.data(), length);
        EXPECT_EQ(decoded, nullptr) << "cut at " << length;
        QNRelease(decoded);
    }
    // The same graph padded past the limit is refused before it is read.
    Bytes oversized(static_cast<std::size_t>(kQNCoderMaxEncodedLength) + 1);
    // A valid encoding sits at the front followed by zeros, so the length alone must cause the
    // refusal.
    std::memcpy(oversized.data(), encoded.data(), encoded.size());
    EXPECT_EQ(Decode(oversized), nullptr);
    Ref huge(QNDataCreate());
    QNDataAppendBytes(static_cast<QNDataRef>(huge.ref), oversized.data(), oversized.size());
    // The encoder likewise refuses a data object one byte past the limit.
    EXPECT_EQ(QNCoderCopyEncodedDataWithRootObject(huge.ref), nullptr);
}

// A string or data object referenced again and again would be copied at every reference by a
// reader that expands shared objects: what a graph holds is counted at every reference. Data,
// which every reference gets a copy of, may be copied no further than the bytes read.
TEST_F(Coder, StringsAndDataReachedManyTimesAreBounded)
{
    const std::size_t megabyte = 1u << 20;
    // times mebibytes is just past kQNCoderMaxEncodedLength, so times references to one mebibyte
    // of string exceed it while times - 1 do not.
    const std::size_t times = kQNCoderMaxEncodedLength / megabyte + 1;
    const struct
    {
        unsigned char kind;
        std::size_t refused, decoded;
        const char* problem;
    } cases[] = {
        {0x40, 2, 1, "copies of data hold more bytes than were read"},
        {0x50, times, times - 1, "holds too many bytes of strings and data"},
    };
    for (const auto& c : cases) {
        // The kind's marker, then the length in four big-endian bytes, then one mebibyte of
        // payload.
        Bytes object = {static_cast<unsigned char>(c.kind | 0xF), 0x12};
        for (int shift = 24; shift >= 0; shift -= 8)
            object.push_back(static_cast<unsigned char>(megabyte >> shift));
        object.insert(object.end(), megabyte, 'x');
        const auto list = [](std::size_t count) {
            // The count is a single byte, so at most 255 references fit; each points to object 1.
            Bytes array = {0xAF, 0x10, static_cast<unsigned char>(count)};
            array.insert(array.end(), count, 1);
            return array;
        };
        const Bytes refused = MakePlist({list(c.refused), object});
        for (auto decode :
             {&QuenraDevice::CopyDecodedRootObject, &QuenraDevice::ReferenceCopyDecodedRootObject}) {
            std::string problem;
            EXPECT_EQ(decode(refused.data(), refused.size(), &problem), nullptr);
            EXPECT_EQ(problem, c.problem);
        }
        Ref decoded(Decode(MakePlist({list(c.decoded), object})));
        EXPECT_NE(decoded.ref, nullptr) << int(c.kind);
    }
    // The encoder refuses such a graph, though it writes the string once.
    const std::string text(megabyte, 'y');
    Ref string(Str(text.c_str()));
    Ref list(QNArrayCreate());
    for (std::size_t i = 0; i < times; ++i)
        QNArrayAppendValue(static_cast<QNArrayRef>(list.ref), string.ref);
    std::vector<unsigned char> buffer;
    std::string problem;
    EXPECT_FALSE(QuenraDevice::EncodeRootObject(list.ref, buffer, &problem));
    EXPECT_NE(problem.find("bytes of strings and data"), std::string::npos) << problem;
    // With one reference fewer the graph encodes, and an output under two mebibytes shows the
    // string was written only once.
    QNArrayRemoveValueAtIndex(static_cast<QNArrayRef>(list.ref), 0);
    EXPECT_TRUE(QuenraDevice::EncodeRootObject(list.ref, buffer, &problem)) << problem;
    EXPECT_LT(buffer.size(), 2 * megabyte);
}

// The coder writes and reads the same bytes as the property-list library's coder that it
// replaced (kept as the reference): each decodes what the other encodes, to equal graphs.
TEST_F(Coder, AgreesWithTheReferenceCoder)
{
    Ref everyKind(MakeEveryKind());
    Ref post(QNDictionaryCreate());
    Set(post.ref, "Kind", QNNumberCreateWithInteger(4));
    QNTypeRef measurements = QNArrayCreate();
    // Twenty dictionaries, each holding 31 decimal strings, give a graph of many small strings.
    for (int m = 0; m < 20; ++m) {
        QNTypeRef measurement = QNDictionaryCreate();
        Set(measurement, "Mode", Str("Reflective"));
        QNTypeRef values = QNArrayCreate();
        for (int i = 0; i < 31; ++i)
            Append(values, QNStringCreateWithDouble(0.01 * (m + 1) * (i + 1) / 3.0));
        Set(measurement, "Values", values);
        Append(measurements, measurement);
    }
    Set(post.ref, "Measurements", measurements);
    Ref keys(QNDictionaryCreate()); // enough objects for two-byte references
    // 300 distinct keys push the object count past 255. The values repeat every seven, so equal
    // strings recur.
    for (int i = 0; i < 300; ++i) {
        Ref key(QNStringCreateWithInteger(i));
        Ref value(QNStringCreateWithInteger(i % 7));
        QNDictionarySetObjectForKey(static_cast<QNDictionaryRef>(keys.ref), value.ref, key.ref);
    }
    // Prefilled with 100 bytes and reused for all three graphs, so the comparison below shows each
    // call replaces the content.
    std::vector<unsigned char> buffer(100, 0xEE); // replaced, not appended to
    for (QNTypeRef graph : {everyKind.ref, post.ref, keys.ref}) {
        Ref direct(QNCoderCopyEncodedDataWithRootObject(graph));
        Ref reference(QuenraDevice::ReferenceCopyEncodedData(graph));
        ASSERT_NE(direct.ref, nullptr);
        ASSERT_NE(reference.ref, nullptr);
        // Each encoding, from either coder, must decode to the original graph in both decoders.
        for (QNTypeRef encoded : {direct.ref, reference.ref}) {
            const void* bytes = QNDataGetBytes(static_cast<QNDataRef>(encoded));
            const std::size_t length = QNDataGetLength(static_cast<QNDataRef>(encoded));
            Ref byDirect(QuenraDevice::CopyDecodedRootObject(bytes, length, nullptr));
            Ref byReference(QuenraDevice::ReferenceCopyDecodedRootObject(bytes, length, nullptr));
            EXPECT_TRUE(QNEqual(byDirect.ref, graph));
            EXPECT_TRUE(QNEqual(byReference.ref, graph));
        }
        // Equal strings are written once, as the reference does: about as long as its bytes (it
        // also writes reals as four bytes where they fit).
        EXPECT_LE(QNDataGetLength(static_cast<QNDataRef>(direct.ref)),
                  QNDataGetLength(static_cast<QNDataRef>(reference.ref)) * 101 / 100);
        ASSERT_TRUE(QuenraDevice::EncodeRootObject(graph, buffer, nullptr));
        EXPECT_EQ(Bytes(buffer), Encode(graph));
    }
}

using CoderUnderDecimalComma = DecimalCommaLocale;

// Runs under the DecimalCommaLocale fixture. Comparing bits rather than values catches any change
// a locale-dependent conversion could make.
TEST_F(CoderUnderDecimalComma, DoublesRoundTripBitExactly)
{
    Ref values(QNArrayCreate());
    for (double value : kDoubles)
        Append(values.ref, QNNumberCreateWithDouble(value));
    Ref decoded(Decode(Encode(values.ref)));
    ASSERT_NE(decoded.ref, nullptr);
    for (std::size_t i = 0; i < std::size(kDoubles); ++i) {
        const double back = QNNumberGetDouble(static_cast<QNNumberRef>(
            QNArrayGetValueAtIndex(static_cast<QNArrayRef>(decoded.ref), static_cast<long>(i))));
        EXPECT_EQ(Bits(back), Bits(kDoubles[i])) << kDoubles[i];
    }
}
