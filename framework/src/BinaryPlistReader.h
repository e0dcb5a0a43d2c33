#pragma once

// The one reader of binary property lists from outside: it checks every object it reaches
// before anything is made of it, and hands each checked value to a sink. The coder's decoder
// is a sink that makes framework objects; CheckBinaryPropertyList is a sink that makes nothing.
//
// What passes: "bplist00", then objects, an offset table and a 32-byte trailer, where every
// offset and reference lies inside the bytes, no two objects start at the same offset, every
// object is of a kind the coder maps (booleans, integers up to 64 bits, 4- and 8-byte reals,
// data, strings without NUL or broken surrogates, arrays, dictionaries with string keys),
// containers nest no deeper than `maxDepth` and none is reached twice (which rules out cycles
// and the exponential growth of shared sub-graphs), and the strings and data reached, counted
// at every reference, hold no more than kMaxReachedPayload bytes (a string or data object
// referenced a million times would otherwise make a million copies).
//
// Whatever the bytes, reading them costs time and memory in proportion to their length: the
// offset table is checked in one pass (objects at one offset are found with a bit per byte of
// the objects, counted before it is made), the elements of all containers together are no more
// than the object bytes hold references (containers whose bytes overlap would otherwise read the
// same references again and again), the bytes of data made, counted at every reference, are no
// more than the bytes read, and what the decoded graph would hold is counted, before it is made,
// against MemoryBudget: kMemoryPerInputByte per byte read plus a small floor. A graph whose
// encoding would be longer than kQNCoderMaxEncodedLength, or would take more memory than its
// encoding's budget, is refused too: what the decoder accepts, the encoder can write back, and
// what the encoder writes, the decoder accepts.

#include "QuenraDevice/QNCoder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace QuenraDevice {

namespace BinaryPlist {

constexpr std::size_t kHeaderLength = 8;
constexpr std::size_t kTrailerLength = 32;
constexpr char kHeader[] = "bplist00";
// Bytes of strings and data that one graph may hold, counted at every reference.
constexpr std::uint64_t kMaxReachedPayload = 64ull * 1024 * 1024;

// The memory one decode may take: this much per byte read, plus a floor for small posts (whose
// objects are large beside their encoding). The factor admits arrays of numbers or of short
// texts of any length the coder writes (a small integer holds 8 to 10 times its encoding, with
// its offset and reference); empty containers hold up to 18 times theirs, and graphs made
// mostly of them are refused, by the decoder and before by the encoder.
constexpr std::uint64_t kMemoryPerInputByte = 10;
constexpr std::uint64_t kMemoryFloor = 512 * 1024;
// What a decoded object takes beside its text or bytes (the object and its allocation), and
// what each element of a container adds (a dictionary's: the entry, and past
// kLinearDictionaryEntries its place in the index).
constexpr std::uint64_t kObjectCost = 64;
constexpr std::uint64_t kArrayElementCost = 8;
constexpr std::uint64_t kDictionaryEntryCost = 24;
constexpr std::uint64_t kDictionaryIndexCost = 48;
constexpr std::uint64_t kLinearDictionaryEntries = 16;

inline std::uint64_t MemoryBudget(std::uint64_t length)
{
    return kMemoryPerInputByte * length + kMemoryFloor;
}

// The memory counted for each kind of object, alike by the decoder before it makes one and by
// the encoder for what it writes. The tables by object: a bit and a pointer each.
inline std::uint64_t TablesCost(std::uint64_t objects)
{
    return objects / 8 + objects * sizeof(void*);
}
inline std::uint64_t StringCost(std::uint64_t textBytes)
{
    return kObjectCost + textBytes;
}
inline std::uint64_t DataCost(std::uint64_t length)
{
    return kObjectCost + 16 + length;
}
inline std::uint64_t ArrayCost(std::uint64_t count)
{
    return kObjectCost + 16 + count * kArrayElementCost;
}
inline std::uint64_t DictionaryCost(std::uint64_t count)
{
    return 2 * kObjectCost + 16 + count * kDictionaryEntryCost +
           (count > kLinearDictionaryEntries ? count * kDictionaryIndexCost : 0);
}

// Object markers: the high four bits give the kind, the low four a size or count
// (15: the count follows as an integer object).
enum : unsigned
{
    kMarkerSimple = 0x0, // 0x08 false, 0x09 true (0x00 null and 0x0F fill are not mapped)
    kMarkerInteger = 0x1,
    kMarkerReal = 0x2,
    kMarkerData = 0x4,
    kMarkerASCIIString = 0x5,
    kMarkerUTF16String = 0x6,
    kMarkerArray = 0xA,
    kMarkerDictionary = 0xD,
};
constexpr unsigned char kFalse = 0x08;
constexpr unsigned char kTrue = 0x09;

// Offsets and references are 1, 2, 3, 4 or 8 bytes wide (other widths are misread by some
// readers, and no writer uses them).
inline bool IsIntegerSize(unsigned size)
{
    return (size >= 1 && size <= 4) || size == 8;
}

// The smallest of those widths that holds `value`: what the coder's encoder writes.
inline unsigned IntegerWidth(std::uint64_t value)
{
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFFFFFF)
        return 4;
    return 8;
}

// Bytes of a marker with `count` in it, as the encoder writes it (15 and more follow it).
inline std::uint64_t CountBytes(std::uint64_t count)
{
    return count < 15 ? 1 : 2 + IntegerWidth(count);
}

// Whether every byte is ASCII and none is NUL (eight at a time: strings are read by the thousand).
inline bool IsPlainASCII(const unsigned char* bytes, std::size_t length)
{
    constexpr std::uint64_t kLow = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    std::size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        // A high bit set, or a zero byte (which borrows into its high bit).
        if ((word & kHigh) || ((word - kLow) & ~word & kHigh))
            return false;
    }
    for (; i < length; ++i)
        if (bytes[i] == 0 || bytes[i] >= 0x80)
            return false;
    return true;
}

// Appends checked UTF-16 (big-endian units, no NUL, surrogates in pairs) as UTF-8.
inline void AppendUTF8(const unsigned char* units, std::size_t count, std::string& text)
{
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = static_cast<std::uint32_t>(units[2 * i] << 8 | units[2 * i + 1]);
        if (code >= 0xD800 && code <= 0xDBFF) {
            const auto low = static_cast<std::uint32_t>(units[2 * i + 2] << 8 | units[2 * i + 3]);
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++i;
        }
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | code >> 6);
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | code >> 12);
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | code >> 18);
            text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
}

// Big-endian unsigned of `size` bytes.
inline std::uint64_t ReadUnsigned(const unsigned char* bytes, unsigned size)
{
    std::uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

} // namespace BinaryPlist

// Sink: `Value` is a handle that converts to false when there is none; `shares` tells whether
// a string, number or boolean reached again may be handed out again (`share`) rather than made
// anew. Every maker answers a value or none (then the reader fails with `problem()`); `append`
// and `add` take over the values they are given, and `drop` gives one back.
template <class Sink> class BinaryPlistReader
{
public:
    using Value = typename Sink::Value;

    // Tables of one reading, kept by a caller that reads often so that their memory serves the
    // next reading too (up to kKeptObjects objects).
    class Scratch
    {
    public:
        static constexpr std::size_t kKeptObjects = 64 * 1024;

    private:
        friend class BinaryPlistReader;
        void reset(std::size_t objects)
        {
            visited.assign(objects, false);
            if constexpr (Sink::shares)
                shared.assign(objects, Value());
        }
        void trim()
        {
            if (visited.capacity() > kKeptObjects) {
                std::vector<bool>().swap(visited);
                std::vector<Value>().swap(shared);
            }
        }
        std::vector<bool> visited; // objects already reached (but data)
        std::vector<Value> shared; // strings, numbers and booleans already made
    };

    BinaryPlistReader(const unsigned char* bytes, std::size_t length, unsigned maxDepth, Sink& sink,
                      Scratch& scratch)
        : mBytes(bytes), mLength(length), mMaxDepth(maxDepth), mSink(sink),
          mBudget(BinaryPlist::MemoryBudget(length)), mScratch(scratch), mVisited(scratch.visited),
          mShared(scratch.shared)
    {
    }

    // The root, or none with `reason()` set.
    Value run()
    {
        if (!open())
            return Value();
        struct Trim
        {
            Scratch& scratch;
            ~Trim() { scratch.trim(); }
        } trim{mScratch};
        Value root = object(mRoot, 0, false);
        if (root && !encodable()) {
            mSink.drop(root);
            return Value();
        }
        return root;
    }

    // Single values without reading the whole graph: open() checks the layout (as run() does),
    // member() follows one key of a dictionary, value() reads what it found with every check of
    // run(). False and `reason()` set for malformed bytes; member() answers false with no reason
    // for a key the dictionary lacks.
    bool open()
    {
        using namespace BinaryPlist;
        if (mLength < kHeaderLength + kTrailerLength)
            return fail("shorter than a header and a trailer"), false;
        if (std::memcmp(mBytes, kHeader, kHeaderLength) != 0)
            return fail("no binary property list header"), false;
        const std::size_t trailer = mLength - kTrailerLength;
        mOffsetSize = mBytes[trailer + 6];
        mRefSize = mBytes[trailer + 7];
        mObjectCount = ReadUnsigned(mBytes + trailer + 8, 8);
        mRoot = ReadUnsigned(mBytes + trailer + 16, 8);
        const std::uint64_t offsetTable = ReadUnsigned(mBytes + trailer + 24, 8);
        if (!IsIntegerSize(mOffsetSize) || !IsIntegerSize(mRefSize))
            return fail("odd offset or reference size"), false;
        if (offsetTable < kHeaderLength || offsetTable > trailer)
            return fail("offset table outside the data"), false;
        mOffsetTable = static_cast<std::size_t>(offsetTable);
        if (mObjectCount == 0 || mObjectCount > (trailer - mOffsetTable) / mOffsetSize)
            return fail("object count does not fit the offset table"), false;
        if (mRoot >= mObjectCount)
            return fail("root object out of range"), false;
        // Objects start at distinct offsets: no more of them than bytes to start at.
        if (mObjectCount > mOffsetTable - kHeaderLength)
            return fail("more objects than bytes to hold them"), false;
        // The tables by object (counted alike for every sink, so that every sink passes the
        // same bytes), before any is made.
        if (!charge(TablesCost(mObjectCount)))
            return false;
        if (!distinctOffsets())
            return false;
        mMaxElements = (mOffsetTable - kHeaderLength) / mRefSize;
        mScratch.reset(static_cast<std::size_t>(mObjectCount));
        return true;
    }

    std::uint64_t root() const { return mRoot; }

    bool member(std::uint64_t dictionary, std::string_view key, std::uint64_t& found)
    {
        using namespace BinaryPlist;
        std::size_t position = 0;
        if (!start(dictionary, position))
            return false;
        const unsigned marker = mBytes[position++];
        std::uint64_t count = 0;
        if ((marker >> 4) != kMarkerDictionary)
            return fail("not a dictionary"), false;
        if (!readCount(position, marker & 0xF, count))
            return false;
        if (count > UINT64_MAX / 2 || count * 2 > (mOffsetTable - position) / mRefSize)
            return fail("truncated container"), false;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::size_t at = 0;
            const std::uint64_t keyIndex = ref(position, i);
            if (keyIndex >= mObjectCount)
                return fail("reference out of range"), false;
            if (!start(keyIndex, at))
                return false;
            const unsigned keyMarker = mBytes[at++];
            const unsigned kind = keyMarker >> 4;
            std::uint64_t length = 0;
            if (kind != kMarkerASCIIString && kind != kMarkerUTF16String)
                return fail("dictionary key is not a string"), false;
            if (!readCount(at, keyMarker & 0xF, length))
                return false;
            if (length != key.size())
                continue;
            bool equal = true;
            const std::size_t width = kind == kMarkerASCIIString ? 1 : 2;
            if (length > (mOffsetTable - at) / width)
                return fail("truncated string"), false;
            for (std::size_t c = 0; c < key.size() && equal; ++c)
                equal = readUnsigned(at + c * width, static_cast<unsigned>(width)) ==
                        static_cast<unsigned char>(key[c]);
            if (!equal)
                continue;
            found = ref(position, count + i);
            if (found >= mObjectCount)
                return fail("reference out of range"), false;
            return true;
        }
        return false;
    }

    Value value(std::uint64_t index) { return object(index, 0, false); }

    const std::string& reason() const { return mReason; }

private:
    std::uint64_t readUnsigned(std::size_t position, unsigned size) const
    {
        return BinaryPlist::ReadUnsigned(mBytes + position, size);
    }

    Value fail(const char* why)
    {
        if (mReason.empty())
            mReason = why;
        return Value();
    }

    // True when `count` bytes follow `position` before the offset table.
    bool fits(std::size_t position, std::uint64_t count) const
    {
        return position <= mOffsetTable && count <= mOffsetTable - position;
    }

    // Where object `index` starts.
    bool start(std::uint64_t index, std::size_t& position)
    {
        const std::uint64_t offset =
            readUnsigned(mOffsetTable + static_cast<std::size_t>(index) * mOffsetSize, mOffsetSize);
        if (offset < BinaryPlist::kHeaderLength || offset >= mOffsetTable)
            return fail("object offset outside the objects"), false;
        position = static_cast<std::size_t>(offset);
        return true;
    }

    // Every offset inside the objects, and no two the same: an object reached under many
    // indexes would be made (or, for a container, read) once for each. Writers put objects in
    // the order of their indexes, so one pass mostly settles it; otherwise a bit per byte of the
    // objects marks the offsets taken.
    bool distinctOffsets()
    {
        bool ascending = true;
        switch (mOffsetSize) {
        case 1:
            ascending = ascendingOffsets<1>();
            break;
        case 2:
            ascending = ascendingOffsets<2>();
            break;
        case 3:
            ascending = ascendingOffsets<3>();
            break;
        case 4:
            ascending = ascendingOffsets<4>();
            break;
        default:
            ascending = ascendingOffsets<8>();
            break;
        }
        if (!mReason.empty())
            return false;
        if (ascending)
            return true;
        const std::size_t objectBytes = mOffsetTable - BinaryPlist::kHeaderLength;
        const std::size_t words = objectBytes / 64 + 1;
        if (!charge(words * sizeof(std::uint64_t)))
            return false;
        std::vector<std::uint64_t> taken(words, 0);
        const unsigned char* table = mBytes + mOffsetTable;
        for (std::uint64_t i = 0; i < mObjectCount; ++i, table += mOffsetSize) {
            const auto at = static_cast<std::size_t>(BinaryPlist::ReadUnsigned(table, mOffsetSize) -
                                                     BinaryPlist::kHeaderLength);
            const std::uint64_t bit = std::uint64_t{1} << (at % 64);
            if (taken[at / 64] & bit)
                return fail("two objects at one offset"), false;
            taken[at / 64] |= bit;
        }
        return true;
    }

    // Whether the offsets of all objects rise with their indexes; fails for one outside the
    // objects. The width is fixed here: the table is read whole for every decode.
    template <unsigned Width> bool ascendingOffsets()
    {
        const unsigned char* table = mBytes + mOffsetTable;
        std::uint64_t previous = 0;
        bool ascending = true;
        for (std::uint64_t i = 0; i < mObjectCount; ++i, table += Width) {
            const std::uint64_t offset = BinaryPlist::ReadUnsigned(table, Width);
            if (offset < BinaryPlist::kHeaderLength || offset >= mOffsetTable)
                return fail("object offset outside the objects"), false;
            ascending = ascending && (i == 0 || offset > previous);
            previous = offset;
        }
        return ascending;
    }

    // Memory the graph will take once `bytes` more are made.
    bool charge(std::uint64_t bytes)
    {
        mCost += bytes;
        if (mCost <= mBudget)
            return true;
        fail("would take more memory than its length allows");
        return false;
    }

    // `count` more container elements: no more than the object bytes hold references.
    bool addElements(std::uint64_t count)
    {
        mElements += count;
        if (mElements <= mMaxElements)
            return true;
        fail("containers hold more elements than their bytes");
        return false;
    }

    // Whether the encoder could write the graph read: no longer than kQNCoderMaxEncodedLength,
    // and taking, decoded again, no more memory than that encoding's budget (the counts are
    // what it writes: strings and booleans once, every other object at every reference,
    // references as wide as the objects so counted need).
    bool encodable()
    {
        using namespace BinaryPlist;
        const std::uint64_t refSize = IntegerWidth(mReferences - 1);
        const std::uint64_t body = kHeaderLength + mWriteBytes + mElements * refSize;
        const std::uint64_t length = body + mWriteObjects * IntegerWidth(body) + kTrailerLength;
        if (length > kQNCoderMaxEncodedLength)
            return fail("would encode longer than the coder's limit"), false;
        if (mWriteCost + TablesCost(mWriteObjects) > MemoryBudget(length))
            return fail("written back, would take more memory than its length allows"), false;
        return true;
    }

    // What the encoder writes for an object: `bytes`, once per reference or once in all, and
    // what it takes once decoded again.
    void written(std::uint64_t bytes, std::uint64_t cost)
    {
        mWriteBytes += bytes;
        mWriteCost += cost;
        ++mWriteObjects;
    }

    bool reach(std::uint64_t payload)
    {
        mReached += payload;
        if (mReached <= BinaryPlist::kMaxReachedPayload)
            return true;
        fail("holds too many bytes of strings and data");
        return false;
    }

    // The size or count of an object whose marker has `low` in its low bits;
    // advances `position` past an extended count.
    bool readCount(std::size_t& position, unsigned low, std::uint64_t& count)
    {
        using namespace BinaryPlist;
        if (low != 0xF) {
            count = low;
            return true;
        }
        if (!fits(position, 1))
            return fail("truncated object count"), false;
        const unsigned marker = mBytes[position];
        if ((marker >> 4) != kMarkerInteger || (marker & 0xF) > 3)
            return fail("object count is not an integer"), false;
        const unsigned size = 1u << (marker & 0xF);
        if (!fits(position + 1, size))
            return fail("truncated object count"), false;
        count = readUnsigned(position + 1, size);
        position += 1 + size;
        return true;
    }

    // Checks `units` of UTF-16; `ascii` tells whether all of them are ASCII.
    bool checkUTF16(std::size_t position, std::uint64_t units, bool& ascii)
    {
        unsigned any = 0;
        for (std::uint64_t i = 0; i < units; ++i) {
            const auto unit = static_cast<unsigned>(readUnsigned(position + 2 * i, 2));
            any |= unit;
            if (unit == 0)
                return fail("string holds a NUL character"), false;
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail("string holds a lone low surrogate"), false;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 1 == units)
                    return fail("string ends inside a surrogate pair"), false;
                const auto next = static_cast<unsigned>(readUnsigned(position + 2 * (i + 1), 2));
                if (next < 0xDC00 || next > 0xDFFF)
                    return fail("string holds a lone high surrogate"), false;
                ++i;
            }
        }
        ascii = any < 0x80;
        return true;
    }

    std::uint64_t ref(std::size_t refs, std::uint64_t i) const
    {
        return readUnsigned(refs + static_cast<std::size_t>(i) * mRefSize, mRefSize);
    }

    // Before a container of `refs` references taking `memory` is made.
    bool enterContainer(std::uint64_t index, std::size_t position, std::uint64_t refs, std::uint64_t memory)
    {
        if (refs > (mOffsetTable - position) / mRefSize)
            return fail("truncated container"), false;
        if (mVisited[static_cast<std::size_t>(index)])
            return fail("container reached twice"), false;
        mVisited[static_cast<std::size_t>(index)] = true;
        if (!addElements(refs) || !charge(memory))
            return false;
        for (std::uint64_t i = 0; i < refs; ++i)
            if (ref(position, i) >= mObjectCount)
                return fail("reference out of range"), false;
        return true;
    }

    Value array(std::uint64_t index, std::size_t position, std::uint64_t count, unsigned depth)
    {
        using namespace BinaryPlist;
        if (!enterContainer(index, position, count, ArrayCost(count)))
            return Value();
        written(CountBytes(count), ArrayCost(count));
        Value array = mSink.array(static_cast<std::size_t>(count));
        if (!array)
            return fail(mSink.problem());
        for (std::uint64_t i = 0; i < count; ++i) {
            Value item = object(ref(position, i), depth + 1, false);
            if (!item || !mSink.append(array, item)) {
                mSink.drop(array);
                return item ? fail(mSink.problem()) : Value();
            }
        }
        return array;
    }

    Value dictionary(std::uint64_t index, std::size_t position, std::uint64_t count, unsigned depth)
    {
        using namespace BinaryPlist;
        if (count > UINT64_MAX / 2)
            return fail("truncated container");
        if (!enterContainer(index, position, count * 2, DictionaryCost(count)))
            return Value();
        written(CountBytes(count), DictionaryCost(count));
        Value dictionary = mSink.dictionary(static_cast<std::size_t>(count));
        if (!dictionary)
            return fail(mSink.problem());
        for (std::uint64_t i = 0; i < count; ++i) {
            Value key = object(ref(position, i), depth + 1, true);
            Value value = key ? object(ref(position, count + i), depth + 1, false) : Value();
            if (!value) {
                if (key)
                    mSink.drop(key);
                mSink.drop(dictionary);
                return Value();
            }
            if (!mSink.add(dictionary, key, value)) {
                mSink.drop(dictionary);
                return fail(mSink.problem());
            }
        }
        return dictionary;
    }

    // A string, number or boolean, made: handed out again when reached again. The table holds
    // no reference of its own: the value lives in the graph being made, and nothing is looked
    // up once anything has failed (the only time values are dropped).
    Value scalar(std::uint64_t index, Value value)
    {
        if (!value)
            return fail(mSink.problem());
        mVisited[static_cast<std::size_t>(index)] = true;
        if constexpr (Sink::shares)
            mShared[static_cast<std::size_t>(index)] = value;
        return value;
    }

    // A string, number or boolean reached again, which the encoder writes again in `bytes`
    // (numbers) or not at all (strings and booleans) and whose `payload` counts again: the
    // value made before where the sink shares, else none, and the caller makes it again
    // without counting it twice.
    bool again(std::uint64_t index, std::uint64_t payload, std::uint64_t bytes, Value& shared)
    {
        if (!mVisited[static_cast<std::size_t>(index)])
            return false;
        if (bytes != 0)
            written(bytes, BinaryPlist::kObjectCost);
        if (!reach(payload)) {
            shared = Value();
            return true;
        }
        if constexpr (Sink::shares) {
            shared = mSink.share(mShared[static_cast<std::size_t>(index)]);
            return true;
        }
        return false;
    }

    // A number, made for its first reference and written at every one.
    template <class Make> Value number(std::uint64_t index, unsigned bytes, Make&& make)
    {
        Value shared = Value();
        const bool reached = mVisited[static_cast<std::size_t>(index)];
        if (again(index, 0, bytes, shared))
            return shared;
        if (!reached) {
            if (!charge(BinaryPlist::kObjectCost))
                return Value();
            written(bytes, BinaryPlist::kObjectCost);
        }
        return scalar(index, make());
    }

    // A string of `count` units: `payload` bytes counted at every reference, `memory` held
    // once made; written back as `count` units of `width` bytes each, held then in
    // `writtenMemory` (the encoder writes a UTF-16 string of ASCII characters as ASCII).
    bool newString(std::uint64_t count, std::uint64_t payload, std::uint64_t memory, unsigned width,
                   std::uint64_t writtenMemory)
    {
        if (!reach(payload) || !charge(BinaryPlist::StringCost(memory)))
            return false;
        written(BinaryPlist::CountBytes(count) + width * count, BinaryPlist::StringCost(writtenMemory));
        return true;
    }

    Value object(std::uint64_t index, unsigned depth, bool isKey)
    {
        using namespace BinaryPlist;
        if (depth > mMaxDepth)
            return fail("nested too deeply");
        std::size_t position = 0;
        if (!start(index, position))
            return Value();
        const unsigned marker = mBytes[position++];
        const unsigned kind = marker >> 4;
        const unsigned low = marker & 0xF;
        if (isKey && kind != kMarkerASCIIString && kind != kMarkerUTF16String)
            return fail("dictionary key is not a string");
        ++mReferences;
        // A string, number or boolean reached again counts as one shared object whether or not
        // the sink shares it, so that every sink passes the same bytes; its checks passed the
        // first time.
        const bool reached = mVisited[static_cast<std::size_t>(index)];
        Value shared = Value();
        std::uint64_t count = 0;
        switch (kind) {
        case kMarkerSimple:
            if (marker == kFalse || marker == kTrue) {
                if (again(index, 0, 0, shared))
                    return shared;
                // A constant: nothing made. The encoder writes each of the two once.
                bool& seen = marker == kTrue ? mSeenTrue : mSeenFalse;
                if (!seen)
                    written(1, 0);
                seen = true;
                return scalar(index, mSink.boolean(marker == kTrue));
            }
            return fail("null or fill object");
        case kMarkerInteger: {
            if (low > 3)
                return fail("integer wider than 64 bits");
            if (!fits(position, 1u << low))
                return fail("truncated integer");
            const std::uint64_t value = readUnsigned(position, 1u << low);
            return number(index, 1 + IntegerWidth(value), [&] { return mSink.integer(value); });
        }
        case kMarkerReal:
            if (low != 2 && low != 3)
                return fail("real of an odd size");
            if (!fits(position, 1u << low))
                return fail("truncated real");
            if (low == 2) {
                const auto bits = static_cast<std::uint32_t>(readUnsigned(position, 4));
                float value = 0;
                std::memcpy(&value, &bits, sizeof value);
                return number(index, 9, [&] { return mSink.real(value); });
            } else {
                const std::uint64_t bits = readUnsigned(position, 8);
                double value = 0;
                std::memcpy(&value, &bits, sizeof value);
                return number(index, 9, [&] { return mSink.real(value); });
            }
        case kMarkerData: {
            if (!readCount(position, low, count))
                return Value();
            if (!fits(position, count))
                return fail("truncated data");
            if (!reach(count) || !charge(DataCost(count)))
                return Value();
            // Every reference gets its own copy: all of them hold no more bytes than were read.
            mDataMade += count;
            if (mDataMade > mLength)
                return fail("copies of data hold more bytes than were read");
            written(CountBytes(count) + count, DataCost(count));
            // Data can be changed by whoever holds it: every reference gets its own.
            Value data = mSink.data(mBytes + position, static_cast<std::size_t>(count));
            return data ? data : fail(mSink.problem());
        }
        case kMarkerASCIIString:
            if (!readCount(position, low, count))
                return Value();
            if (again(index, count, 0, shared))
                return shared;
            if (!reached) {
                if (!fits(position, count))
                    return fail("truncated string");
                if (!IsPlainASCII(mBytes + position, static_cast<std::size_t>(count)))
                    return fail("ASCII string holds a NUL or a non-ASCII byte");
                if (!newString(count, count, count, 1, count))
                    return Value();
            }
            return scalar(index, mSink.ascii(reinterpret_cast<const char*>(mBytes + position),
                                             static_cast<std::size_t>(count)));
        case kMarkerUTF16String:
            if (!readCount(position, low, count))
                return Value();
            if (again(index, 2 * count, 0, shared))
                return shared;
            if (!reached) {
                if (count > (mOffsetTable - position) / 2)
                    return fail("truncated string");
                if (count == 0) // no writer makes one, and some readers refuse it
                    return fail("empty UTF-16 string");
                // Up to three bytes of UTF-8 a unit once made.
                bool ascii = false;
                if (!checkUTF16(position, count, ascii) ||
                    !newString(count, 2 * count, 3 * count, ascii ? 1 : 2, ascii ? count : 3 * count))
                    return Value();
            }
            return scalar(index, mSink.utf16(mBytes + position, static_cast<std::size_t>(count)));
        case kMarkerArray:
            if (!readCount(position, low, count))
                return Value();
            return array(index, position, count, depth);
        case kMarkerDictionary:
            if (!readCount(position, low, count))
                return Value();
            return dictionary(index, position, count, depth);
        default: {
            // Dates, UIDs, sets and unknown kinds have no framework object.
            char why[64];
            std::snprintf(why, sizeof why, "unsupported object kind 0x%x", kind);
            return fail(why);
        }
        }
    }

    const unsigned char* mBytes;
    std::size_t mLength;
    unsigned mMaxDepth;
    Sink& mSink;
    unsigned mOffsetSize = 0;
    unsigned mRefSize = 0;
    std::uint64_t mObjectCount = 0;
    std::uint64_t mRoot = 0;
    std::size_t mOffsetTable = 0;   // objects lie between the header and this offset
    std::uint64_t mReached = 0;     // bytes of strings and data reached so far
    std::uint64_t mBudget;          // memory the graph may take
    std::uint64_t mCost = 0;        // memory the graph made so far takes
    std::uint64_t mMaxElements = 0; // references the object bytes hold
    std::uint64_t mElements = 0;    // of all containers reached so far
    // What the encoder would write for the graph read so far: objects and their bytes (besides
    // references), objects counted at every reference.
    std::uint64_t mWriteObjects = 0;
    std::uint64_t mWriteBytes = 0;
    std::uint64_t mWriteCost = 0; // memory the written graph takes once decoded, without tables
    std::uint64_t mDataMade = 0;  // bytes of data copies made
    std::uint64_t mReferences = 0;
    bool mSeenTrue = false, mSeenFalse = false;
    Scratch& mScratch;
    std::vector<bool>& mVisited;
    std::vector<Value>& mShared;
    std::string mReason;
};

} // namespace QuenraDevice
