// Bytes made by hand to cost a decoder far more than their length: aliased and overlapping
// containers, objects that are small to send and large to hold, graphs the encoder could not
// write back, and dictionary keys that share one stable hash.

#include "../src/BinaryPlistReader.h"
#include "../src/CoderObjects.h"
#include "../src/SipHash.h"
#include "CollidingKeys.h"
#include "LiveObjectCheck.h"
#include "PlistReferenceCoder.h"

#include "QuenraDevice/Hash.h"
#include "QuenraDevice/Held.h"
#include "QuenraDevice/QuenraDevice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using QuenraDevice::Held;
using HeldObject = Held<QNTypeRef>;

void PutBigEndian(Bytes& out, std::uint64_t value, unsigned width)
{
    for (unsigned i = width; i-- > 0;)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// A property list of `body` (the objects, after the header) with the objects of `offsets`
// (positions in the body) and references `refSize` wide.
Bytes Assemble(const Bytes& body, const std::vector<std::uint64_t>& offsets, unsigned refSize,
               std::uint64_t root = 0)
{
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    out.insert(out.end(), body.begin(), body.end());
    const std::uint64_t table = out.size();
    const unsigned offsetSize = QuenraDevice::BinaryPlist::IntegerWidth(table);
    for (const std::uint64_t offset : offsets)
        PutBigEndian(out, 8 + offset, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<unsigned char>(offsetSize));
    out.push_back(static_cast<unsigned char>(refSize));
    PutBigEndian(out, offsets.size(), 8);
    PutBigEndian(out, root, 8);
    PutBigEndian(out, table, 8);
    return out;
}

// An array marker for `count` elements.
void PutArray(Bytes& body, std::uint64_t count)
{
    if (count < 15) {
        body.push_back(static_cast<unsigned char>(0xA0 | count));
        return;
    }
    body.push_back(0xAF);
    body.push_back(0x13);
    PutBigEndian(body, count, 8);
}

// The root array of `count` references to object `index`, then `item` as object 1.
Bytes ManyReferencesTo(std::size_t count, const Bytes& item)
{
    Bytes body;
    PutArray(body, count);
    body.insert(body.end(), count, 1);
    const std::uint64_t at = body.size();
    body.insert(body.end(), item.begin(), item.end());
    return Assemble(body, {0, at}, 1);
}

struct Outcome
{
    HeldObject decoded;
    std::string problem;
};

Outcome DecodeBytes(const Bytes& bytes)
{
    Outcome outcome;
    outcome.decoded =
        HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(bytes.data(), bytes.size(), &outcome.problem));
    return outcome;
}

using CoderBounds = LiveObjectCheck;

// Each case worked before at a cost out of all proportion to its length; each is now refused
// by the rule that bounds it, by the coder and by the check in front of the reference parser.
TEST_F(CoderBounds, CostlyShapesAreRefused)
{
    // N indexes of one array of C references: N x C elements from about 2N + 2C bytes.
    const auto aliased = [] {
        constexpr std::size_t n = 2000, c = 2000;
        Bytes body;
        PutArray(body, n);
        for (std::size_t i = 1; i <= n; ++i)
            PutBigEndian(body, i, 2);
        const std::uint64_t shared = body.size();
        PutArray(body, c);
        for (std::size_t i = 0; i < c; ++i)
            PutBigEndian(body, n + 1, 2);
        const std::uint64_t boolean = body.size();
        body.push_back(0x09);
        std::vector<std::uint64_t> offsets = {0};
        offsets.insert(offsets.end(), n, shared);
        offsets.push_back(boolean);
        return Assemble(body, offsets, 2);
    };
    // Arrays of 14 whose references are the next arrays' markers: each byte of a run of 0xAE
    // starts an array, so the run's bytes are read again by 14 arrays.
    const auto overlapping = [] {
        constexpr std::size_t arrays = 173; // 0xAE = 174 is the boolean they all hold
        Bytes body;
        PutArray(body, arrays);
        for (std::size_t i = 1; i <= arrays; ++i)
            body.push_back(static_cast<unsigned char>(i));
        std::vector<std::uint64_t> offsets = {0};
        for (std::size_t i = 0; i < arrays; ++i)
            offsets.push_back(body.size() + i);
        body.insert(body.end(), arrays + 14, 0xAE);
        offsets.push_back(body.size());
        body.push_back(0x09);
        return Assemble(body, offsets, 1);
    };
    // Empty data, a copy for every reference: about 80 bytes held per byte sent.
    const auto emptyData = [] { return ManyReferencesTo(1u << 19, {0x40}); };
    // One eight-byte integer at every reference: the encoder writes it at each (nine bytes,
    // and wider references), past its limit.
    const auto widening = [] { return ManyReferencesTo(4500000, {0x13, 0x7F, 1, 2, 3, 4, 5, 6, 7}); };
    const struct
    {
        const char* name;
        Bytes (*make)();
        const char* problem;
    } cases[] = {
        {"aliased", aliased, "two objects at one offset"},
        {"overlapping", overlapping, "containers hold more elements than their bytes"},
        {"empty data", emptyData, "would take more memory than its length allows"},
        {"widening", widening, "would encode longer than the coder's limit"},
    };
    for (const auto& c : cases) {
        const Bytes bytes = c.make();
        const Outcome outcome = DecodeBytes(bytes);
        EXPECT_FALSE(outcome.decoded) << c.name;
        EXPECT_EQ(outcome.problem, c.problem) << c.name;
        std::string referenceProblem;
        HeldObject reference = HeldObject::Adopt(
            QuenraDevice::ReferenceCopyDecodedRootObject(bytes.data(), bytes.size(), &referenceProblem));
        EXPECT_FALSE(reference) << c.name;
        EXPECT_EQ(referenceProblem, c.problem) << c.name;
    }
}

// Just inside each bound the same shapes decode, and what decodes encodes back.
TEST_F(CoderBounds, ShapesWithinTheBoundsDecodeAndEncodeBack)
{
    const Bytes cases[] = {
        ManyReferencesTo(300000, {0x13, 0x7F, 1, 2, 3, 4, 5, 6, 7}),
        ManyReferencesTo(5000, {0x40}),
        ManyReferencesTo(100000, {0x51, 'x'}),
    };
    for (const Bytes& bytes : cases) {
        const Outcome outcome = DecodeBytes(bytes);
        ASSERT_TRUE(outcome.decoded) << outcome.problem;
        std::vector<unsigned char> encoded;
        std::string problem;
        ASSERT_TRUE(QuenraDevice::EncodeRootObject(outcome.decoded.get(), encoded, &problem)) << problem;
        HeldObject again =
            HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(encoded.data(), encoded.size(), nullptr));
        EXPECT_TRUE(QNEqual(again.get(), outcome.decoded.get()));
    }
}

// A dictionary of `keys`, each holding true, as the encoder writes it.
Bytes DictionaryOf(const std::vector<std::string>& keys)
{
    HeldObject dictionary = HeldObject::Adopt(QNDictionaryCreate());
    for (const std::string& key : keys) {
        HeldObject text = HeldObject::Adopt(QNStringCreateWithCString(key.c_str()));
        QNDictionarySetObjectForKey(static_cast<QNDictionaryRef>(dictionary.get()),
                                    QNBooleanGetConstant(true), text.get());
    }
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(QuenraDevice::EncodeRootObject(dictionary.get(), bytes, nullptr));
    return bytes;
}

// Keys sent with one stable hash spread over the dictionary's index, which is keyed per
// process; every key is still found, and the dictionary keeps the order it was sent in.
TEST_F(CoderBounds, KeysOfOneStableHashSpreadInTheIndex)
{
    const std::vector<std::string> keys = CoderTestKeys::CollidingKeys(12);
    std::set<std::int32_t> stable;
    for (const std::string& key : keys)
        stable.insert(QuenraDevice::HashText(key));
    ASSERT_EQ(stable.size(), 1u);

    const Bytes bytes = DictionaryOf(keys);
    const Outcome outcome = DecodeBytes(bytes);
    ASSERT_TRUE(outcome.decoded) << outcome.problem;
    const auto& entries = QuenraDevice::DictionaryEntries(*QuenraDevice::FromRef(outcome.decoded.get()));
    ASSERT_EQ(entries.size(), keys.size());
    std::set<std::uint64_t> indexed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        indexed.insert(QuenraDevice::KeyedHashText(QuenraDevice::StringText(*entries[i].key)));
        EXPECT_EQ(QuenraDevice::StringText(*entries[i].key), keys[i]);
    }
    EXPECT_EQ(indexed.size(), keys.size());
    auto* dictionary = static_cast<QNDictionaryRef>(outcome.decoded.get());
    for (const std::string& key : keys) {
        HeldObject text = HeldObject::Adopt(QNStringCreateWithCString(key.c_str()));
        EXPECT_EQ(QNDictionaryGetObjectForKey(dictionary, text.get()), QNBooleanGetConstant(true)) << key;
    }
    // The same graph encodes to the same bytes: the order comes from the entries, not the hash.
    std::vector<unsigned char> again;
    ASSERT_TRUE(QuenraDevice::EncodeRootObject(outcome.decoded.get(), again, nullptr));
    EXPECT_EQ(again, bytes);
}

// The published test vectors of SipHash-2-4 (key 00..0f, messages 00..n-1), and SipHash-1-3,
// which the keyed hash uses, on the same inputs as OpenSSL computes it.
TEST(SipHash, MatchesTheReferenceValues)
{
    QuenraDevice::SipKey key;
    unsigned char keyBytes[16];
    for (unsigned i = 0; i < 16; ++i)
        keyBytes[i] = static_cast<unsigned char>(i);
    std::memcpy(&key.k0, keyBytes, 8);
    std::memcpy(&key.k1, keyBytes + 8, 8);
    const struct
    {
        std::size_t length;
        std::uint64_t sip24, sip13;
    } cases[] = {
        {0, 0x726fdb47dd0e0e31ull, 0xabac0158050fc4dcull},
        {1, 0x74f839c593dc67fdull, 0xc9f49bf37d57ca93ull},
        {2, 0x0d6c8009d9a94f5aull, 0x82cb9b024dc7d44dull},
        {3, 0x85676696d7fb7e2dull, 0x8bf80ab8e7ddf7fbull},
        {7, 0xab0200f58b01d137ull, 0xd3927d989bb11140ull},
        {8, 0x93f5f5799a932462ull, 0x369095118d299a8eull},
        {15, 0xa129ca6149be45e5ull, 0xd320d86d2a519956ull},
        {16, 0x3f2acc7f57c29bdbull, 0xcc4fdd1a7d908b66ull},
        {63, 0x958a324ceb064572ull, 0x9d199062b7bbb3a8ull},
    };
    unsigned char message[64];
    for (unsigned i = 0; i < 64; ++i)
        message[i] = static_cast<unsigned char>(i);
    for (const auto& c : cases) {
        EXPECT_EQ((QuenraDevice::SipHash<2, 4>(key, message, c.length)), c.sip24) << c.length;
        EXPECT_EQ((QuenraDevice::SipHash<1, 3>(key, message, c.length)), c.sip13) << c.length;
    }
}

// The stable hash keeps its values (lock files are named by it); the keyed one depends on the
// text and, for one process, nothing else.
TEST(SipHash, KeyedHashIsStableWithinTheProcess)
{
    EXPECT_EQ(QuenraDevice::KeyedHashText("Name"), QuenraDevice::KeyedHashText(std::string("Name")));
    EXPECT_NE(QuenraDevice::KeyedHashText("Name"), QuenraDevice::KeyedHashText("name"));
    EXPECT_NE(QuenraDevice::KeyedHashText(""), QuenraDevice::KeyedHashText(std::string_view("\0", 1)));
}

} // namespace
