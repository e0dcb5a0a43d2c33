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
//
// The checks that need no sink (the layout, references, limits and counts) are BinaryPlistLayout's;
// this reader decodes objects with them and hands each to its sink.

#include "BinaryPlistLayout.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace QuenraDevice {

// Sink: `Value` is a handle that converts to false when there is none; `shares` tells whether
// a string, number or boolean reached again may be handed out again (`share`) rather than made
// anew. Every maker answers a value or none (then the reader fails with `problem()`); `append`
// and `add` take over the values they are given, and `drop` gives one back.
template <class Sink> class BinaryPlistReader : private BinaryPlistLayout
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
        : BinaryPlistLayout(bytes, length, maxDepth, scratch.visited), mSink(sink), mScratch(scratch),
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
        if (!openLayout())
            return false;
        mScratch.reset(static_cast<std::size_t>(mObjectCount));
        return true;
    }

    using BinaryPlistLayout::member;
    using BinaryPlistLayout::reason;
    using BinaryPlistLayout::root;

    Value value(std::uint64_t index) { return object(index, 0, false); }

private:
    // The layout's fail, answering no value.
    Value fail(const char* why)
    {
        BinaryPlistLayout::fail(why);
        return Value();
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

    Sink& mSink;
    Scratch& mScratch;
    std::vector<Value>& mShared;
};

} // namespace QuenraDevice
