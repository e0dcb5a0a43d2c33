// What a post costs its reader, measured as the memory decoding it allocates: a malformed
// offset table costs no more than its bytes, posts of the smallest objects cost what posts of
// texts of the same size cost, and what the encoder writes the decoder takes.

#include "../src/BinaryPlistCheck.h"
#include "../src/BinaryPlistReader.h"
#include "../src/PostCoder.h"
#include "LiveObjectCheck.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QuenraDevice.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

// Every allocation of this test program and the framework it loads goes through here, so that
// a test can see the most a call held at once.
namespace {

std::atomic<std::int64_t> gAllocated{0};
std::atomic<std::int64_t> gPeak{0};

void* Allocate(std::size_t size)
{
    void* memory = std::malloc(size ? size : 1);
    if (!memory)
        throw std::bad_alloc();
    const std::int64_t now = gAllocated += static_cast<std::int64_t>(malloc_usable_size(memory));
    std::int64_t peak = gPeak.load();
    while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
    }
    return memory;
}

void Free(void* memory) noexcept
{
    if (!memory)
        return;
    gAllocated -= static_cast<std::int64_t>(malloc_usable_size(memory));
    std::free(memory);
}

} // namespace

void* operator new(std::size_t size)
{
    return Allocate(size);
}
void* operator new[](std::size_t size)
{
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* memory) noexcept
{
    Free(memory);
}
void operator delete[](void* memory) noexcept
{
    Free(memory);
}
void operator delete(void* memory, std::size_t) noexcept
{
    Free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept
{
    Free(memory);
}

namespace {

using Bytes = std::vector<unsigned char>;
using HeldObject = QuenraDevice::Held<QNTypeRef>;
using QuenraDevice::BinaryPlist::IntegerWidth;

// The most `call` held at once beyond what was held before it (framework objects it made and
// gave back included).
template <class Call> std::int64_t PeakOf(Call&& call)
{
    const std::int64_t before = gAllocated.load();
    gPeak.store(before);
    call();
    return gPeak.load() - before;
}

void PutBigEndian(Bytes& out, std::uint64_t value, unsigned width)
{
    for (unsigned i = width; i-- > 0;)
        out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

void PutTrailer(Bytes& out, unsigned offsetSize, unsigned refSize, std::uint64_t objects, std::uint64_t table)
{
    out.insert(out.end(), 6, 0);
    out.push_back(static_cast<unsigned char>(offsetSize));
    out.push_back(static_cast<unsigned char>(refSize));
    PutBigEndian(out, objects, 8);
    PutBigEndian(out, 0, 8);
    PutBigEndian(out, table, 8);
}

// `trues` true objects and an offset table of `entries` offsets `offsetSize` wide, falling from
// the last object to the first and round again (distinct while `entries` <= `trues`); with
// `repeat`, the last entry is the first's again.
Bytes FallingTable(std::size_t trues, std::size_t entries, unsigned offsetSize, bool repeat = false,
                   std::size_t length = 0)
{
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    out.insert(out.end(), trues, 0x09);
    const std::uint64_t table = out.size();
    out.reserve(length ? length : table + entries * offsetSize + 32);
    for (std::size_t i = 0; i < entries; ++i)
        PutBigEndian(out, 8 + (trues - 1 - (repeat && i + 1 == entries ? 0 : i % trues)), offsetSize);
    PutTrailer(out, offsetSize, 1, entries, table);
    return out;
}

// Decodes `bytes` as every reader of posts does: the decoder, the peek, the check in front of
// the reference parser. The problems they give.
struct Readings
{
    std::string decode, peek, check;
};

Readings ReadEveryWay(const Bytes& bytes)
{
    Readings readings;
    HeldObject decoded =
        HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(bytes.data(), bytes.size(), &readings.decode));
    QuenraDevice::PeekPost(QuenraDevice::kPostMessage, bytes.data(), bytes.size(), &readings.peek);
    readings.check = QuenraDevice::CheckBinaryPropertyList(bytes.data(), bytes.size(), kQNCoderMaxDepth);
    return readings;
}

using CoderCost = LiveObjectCheck;

// An offset table that does not rise is checked in one pass, with a bit per byte of the
// objects: refused before the decoder, the peek or the check allocates anything near the size
// of the post (sorting a copy of it took 8 bytes an entry).
TEST_F(CoderCost, OffsetTablesThatDoNotRiseCostNoMoreThanTheirBytes)
{
    constexpr std::size_t kMiB = 1u << 20;
    const struct
    {
        const char* name;
        Bytes bytes;
        const char* problem;
        std::int64_t most; // bytes any reading may hold at once
    } cases[] = {
        // Two objects and 64 MiB of one-byte offsets: more objects than bytes.
        {"64 MiB of offsets to two objects", FallingTable(2, 64 * kMiB - 64 - 10 - 32, 1, false, 64 * kMiB),
         "more objects than bytes to hold them", 64 * 1024},
        // A million objects under four-byte offsets falling from the last, the last of them
        // once more at the end.
        {"a falling table with one offset twice", FallingTable(1u << 20, 1u << 20, 4, true),
         "two objects at one offset", (1 << 20) / 8 + 64 * 1024},
    };
    for (const auto& c : cases) {
        Readings readings;
        const std::int64_t peak = PeakOf([&] { readings = ReadEveryWay(c.bytes); });
        EXPECT_EQ(readings.decode, c.problem) << c.name;
        EXPECT_EQ(readings.peek, c.problem) << c.name;
        EXPECT_EQ(readings.check, c.problem) << c.name;
        EXPECT_LE(peak, c.most) << c.name << ": " << c.bytes.size() << " bytes read";
    }
    // Distinct offsets in any order still pass.
    const Bytes falling = FallingTable(1000, 1000, 2);
    HeldObject decoded =
        HeldObject::Adopt(QNCoderCopyDecodedRootObjectWithBytes(falling.data(), falling.size()));
    EXPECT_EQ(decoded.get(), QNBooleanGetConstant(true));
}

// The bytes the encoder writes for an array of `count` objects, each `item(i)` (distinct: the
// encoder writes strings once, every other object at every reference).
template <class Item> Bytes WrittenArray(std::size_t count, Item&& item)
{
    Bytes body;
    if (count < 15) {
        body.push_back(static_cast<unsigned char>(0xA0 | count));
    } else {
        const unsigned width = IntegerWidth(count);
        body.push_back(0xAF);
        body.push_back(static_cast<unsigned char>(0x10 | (width == 8 ? 3 : width / 2)));
        PutBigEndian(body, count, width);
    }
    const unsigned refSize = IntegerWidth(count);
    for (std::size_t i = 1; i <= count; ++i)
        PutBigEndian(body, i, refSize);
    std::vector<std::uint64_t> offsets = {0};
    for (std::size_t i = 0; i < count; ++i) {
        offsets.push_back(body.size());
        const Bytes bytes = item(i);
        body.insert(body.end(), bytes.begin(), bytes.end());
    }
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    out.insert(out.end(), body.begin(), body.end());
    const std::uint64_t table = out.size();
    const unsigned offsetSize = IntegerWidth(table);
    for (const std::uint64_t offset : offsets)
        PutBigEndian(out, 8 + offset, offsetSize);
    PutTrailer(out, offsetSize, refSize, offsets.size(), table);
    return out;
}

Bytes EmptyDictionary(std::size_t)
{
    return {0xD0};
}

// Texts of eight digits, each its own.
Bytes Text(std::size_t i)
{
    Bytes text = {0x58};
    for (std::size_t digit = 0, rest = i; digit < 8; ++digit, rest /= 10)
        text.push_back(static_cast<unsigned char>('0' + rest % 10));
    return text;
}

// A root array of `count` two-byte references to one data object of `length` bytes.
Bytes DataFanOut(std::size_t count, std::size_t length)
{
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0', 0xAF, 0x11};
    PutBigEndian(out, count, 2);
    for (std::size_t i = 0; i < count; ++i)
        PutBigEndian(out, 1, 2);
    const std::uint64_t data = out.size();
    out.insert(out.end(), {0x4F, 0x11});
    PutBigEndian(out, length, 2);
    out.insert(out.end(), length, 'd');
    const std::uint64_t table = out.size();
    PutBigEndian(out, 8, 4);
    PutBigEndian(out, data, 4);
    PutTrailer(out, 4, 2, 2, table);
    return out;
}

// The most decoding `bytes` holds at once, whether it is decoded or refused.
std::int64_t DecodePeak(const Bytes& bytes, std::string& problem)
{
    return PeakOf([&] {
        HeldObject decoded =
            HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(bytes.data(), bytes.size(), &problem));
    });
}

// Empty dictionaries (small to send, large to hold) and one data object copied at every
// reference cost about what texts of the same length cost: their memory is counted against
// a budget in proportion to the bytes read, with no allowance beyond a small floor, and data
// copies hold no more bytes than were read.
TEST_F(CoderCost, SmallObjectsAndDataFanOutCostWhatTextsCost)
{
    const struct
    {
        const char* name;
        Bytes bytes;
        Bytes texts; // texts of the same length, or longer
        const char* problem;
    } cases[] = {
        {"2 MB of empty dictionaries", WrittenArray(220000, EmptyDictionary), WrittenArray(120000, Text),
         "would take more memory than its length allows"},
        {"16 KB of references to 8 KB of data", DataFanOut(4000, 8000), WrittenArray(1300, Text),
         "copies of data hold more bytes than were read"},
    };
    for (const auto& c : cases) {
        ASSERT_GE(c.texts.size(), c.bytes.size()) << c.name;
        std::string problem, textsProblem;
        const std::int64_t peak = DecodePeak(c.bytes, problem);
        const std::int64_t texts = DecodePeak(c.texts, textsProblem);
        EXPECT_EQ(problem, c.problem) << c.name;
        EXPECT_EQ(textsProblem, "") << c.name;
        EXPECT_LE(peak, 2 * texts) << c.name << ": " << c.bytes.size() << " bytes held " << peak
                                   << " at most, texts of " << c.texts.size() << " bytes " << texts;
    }
}

std::vector<unsigned char> Encode(QNTypeRef root, std::string& problem)
{
    std::vector<unsigned char> bytes;
    if (!QuenraDevice::EncodeRootObject(root, bytes, &problem))
        bytes.clear();
    return bytes;
}

// An array holding `item` `count` times: the encoder writes a number or container at every
// reference, so it writes `count` objects.
HeldObject ArrayOf(QNTypeRef item, std::size_t count)
{
    HeldObject array = HeldObject::Adopt(QNArrayCreate());
    for (std::size_t i = 0; i < count; ++i)
        QNArrayAppendValue(static_cast<QNArrayRef>(array.get()), item);
    return array;
}

// What the encoder writes, the decoder takes: arrays of the smallest objects up to the most the
// encoder writes, and one more refused by both, the encoder saying why.
TEST_F(CoderCost, TheEncoderWritesWhatTheDecoderTakes)
{
    HeldObject small = HeldObject::Adopt(QNNumberCreateWithInteger(7));
    HeldObject real = HeldObject::Adopt(QNNumberCreateWithDouble(0.25));
    // Numbers within 64 MiB, however many.
    for (const auto& [item, count] : {std::pair{small.get(), std::size_t{1000000}}, {real.get(), 3000000}}) {
        std::string problem;
        const std::vector<unsigned char> bytes = Encode(ArrayOf(item, count).get(), problem);
        ASSERT_FALSE(bytes.empty()) << count << ": " << problem;
        HeldObject decoded =
            HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(bytes.data(), bytes.size(), &problem));
        ASSERT_TRUE(decoded) << count << ": " << problem;
        EXPECT_EQ(QNArrayGetCount(static_cast<QNArrayRef>(decoded.get())), static_cast<long>(count));
    }
    // Empty dictionaries: the most the encoder writes, found by halving.
    HeldObject empty = HeldObject::Adopt(QNDictionaryCreate());
    std::size_t written = 1, refused = 1u << 15;
    std::string problem;
    ASSERT_FALSE(Encode(ArrayOf(empty.get(), written).get(), problem).empty()) << problem;
    ASSERT_TRUE(Encode(ArrayOf(empty.get(), refused).get(), problem).empty());
    while (refused - written > 1) {
        const std::size_t middle = written + (refused - written) / 2;
        (Encode(ArrayOf(empty.get(), middle).get(), problem).empty() ? refused : written) = middle;
    }
    const std::vector<unsigned char> most = Encode(ArrayOf(empty.get(), written).get(), problem);
    EXPECT_EQ(most, WrittenArray(written, EmptyDictionary)); // what the helper makes, the encoder makes
    HeldObject decoded =
        HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(most.data(), most.size(), &problem));
    EXPECT_TRUE(decoded) << written << ": " << problem;
    EXPECT_TRUE(Encode(ArrayOf(empty.get(), refused).get(), problem).empty());
    EXPECT_NE(problem.find("bytes decoded, more than the"), std::string::npos) << problem;
    const Bytes beyond = WrittenArray(refused, EmptyDictionary);
    EXPECT_FALSE(
        HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(beyond.data(), beyond.size(), &problem)));
    EXPECT_EQ(problem, "would take more memory than its length allows");
}

} // namespace
