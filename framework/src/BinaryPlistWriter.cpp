/*
 * Encodes an object graph as a binary property list. write() first walks the graph with measure()
 * to check depth, kinds and data payload and to count objects, then writes the header, every
 * object through put(), the offset table and the 32-byte trailer into the caller's vector. The
 * output buffer is grown ahead in steps by grow() and cut back at the end. Equal strings are
 * written once through an open-addressing table that changes to a keyed hash once a look-up gets
 * crowded. The encoded result is refused if it is too long or would take more memory decoded than
 * its length allows.
 */
#include "BinaryPlistWriter.h"

#include "BinaryPlistFormat.h"
#include "CoderObjects.h"
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/QNCoder.h"

#include <algorithm>
#include <cstring>

namespace QuenraDevice {

namespace {

using namespace BinaryPlist;

// The length of `text` (UTF-8, not all ASCII) in UTF-16 units.
std::uint64_t UTF16Units(std::string_view text)
{
    // Counts only lead bytes: ASCII and leads from 0xC0 to 0xEF give one unit, leads from 0xF0
    // give two, continuation bytes (0x80 to 0xBF) none; "é" (C3 A9) gives 1, a four-byte character
    // gives 2.
    std::uint64_t units = 0;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0xF0)
            units += 2; // a code point beyond the first plane: a surrogate pair
        else if (byte < 0x80 || byte >= 0xC0)
            ++units; // continuation bytes add nothing
    }
    return units;
}

// A hash of `text`, and whether it is all ASCII, in one pass of eight bytes at a time. Fast, and
// unkeyed: texts that fall on one hash can be made, so a table that finds itself crowded
// changes to the keyed hash.
std::uint64_t ScanText(std::string_view text, bool& ascii)
{
    const char* bytes = text.data();
    const std::size_t length = text.size();
    std::uint64_t hash = 0x9E3779B97F4A7C15ull ^ length;
    std::uint64_t high = 0;
    std::size_t i = 0;
    // Each whole word is mixed into the hash, and its bits are OR-ed into `high` so that one mask
    // test at the end finds any byte with its top bit set, whatever the byte order.
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        high |= word;
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    std::uint64_t tail = 0;
    // The last 0 to 7 bytes are packed into one word, first byte lowest; an empty tail leaves it 0
    // but it is still mixed in, so the length (folded into the seed) still tells short texts
    // apart.
    for (std::size_t shift = 0; i < length; ++i, shift += 8)
        tail |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << shift;
    high |= tail;
    ascii = (high & 0x8080808080808080ull) == 0;
    hash = (hash ^ tail) * 0xC4CEB9FE1A85EC53ull;
    return hash ^ (hash >> 29);
}

// Whether every byte of `text` is ASCII, eight at a time.
bool IsASCII(std::string_view text)
{
    const char* bytes = text.data();
    const std::size_t length = text.size();
    std::uint64_t high = 0;
    std::size_t i = 0;
    // The same top-bit test as ScanText without the hash, for the keyed path, where the hash comes
    // from KeyedHashText.
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes + i, 8);
        high |= word;
    }
    for (; i < length; ++i)
        high |= static_cast<unsigned char>(bytes[i]);
    return (high & 0x8080808080808080ull) == 0;
}

// Type identities compared by address against each object's type() in measure() and put().
struct Kinds
{
    const ObjectType* string = &StringObjectType();
    const ObjectType* number = &NumberObjectType();
    const ObjectType* boolean = &BooleanObjectType();
    const ObjectType* data = &DataObjectType();
    const ObjectType* array = &ArrayObjectType();
    const ObjectType* dictionary = &DictionaryObjectType();
};

const Kinds& Kind()
{
    // Built on first use and shared by every writer after that.
    static const Kinds kinds;
    return kinds;
}

} // namespace

bool BinaryPlistWriter::measure(const RefObject& object, unsigned depth, std::string& problem)
{
    // Depth is checked on entry, so the root is depth 0 and nesting of exactly kQNCoderMaxDepth
    // still passes.
    if (depth > kQNCoderMaxDepth) {
        problem = "objects nested deeper than " + std::to_string(kQNCoderMaxDepth);
        return false;
    }
    const Kinds& kind = Kind();
    const ObjectType* type = &object.type();
    // Counted at every reference, repeated strings and booleans included, so this is an upper
    // bound on the objects written; write() sizes references from it.
    ++mObjects;
    std::uint64_t count = 0;
    if (type == kind.string) {
        count = StringText(object).size();
        mTextBytes += count;
    } else if (type == kind.data) {
        count = DataBytes(object).size();
        mDataBytes += count;
    } else if (type == kind.number) {
        ++mNumbers;
    } else if (type == kind.array) {
        const std::vector<RefObject*>& values = ArrayValues(object);
        count = values.size();
        mRefs += values.size();
        for (const RefObject* value : values)
            if (!measure(*value, depth + 1, problem))
                return false;
    } else if (type == kind.dictionary) {
        const std::vector<DictionaryEntry>& entries = DictionaryEntries(object);
        count = entries.size();
        mRefs += 2 * entries.size();
        for (const DictionaryEntry& entry : entries) {
            // Keys are checked before they are measured, so a non-string key fails before its
            // sub-graph is walked.
            if (&entry.key->type() != kind.string) {
                problem = std::string("a dictionary key of type ") + entry.key->type().name();
                return false;
            }
            if (!measure(*entry.key, depth + 1, problem) || !measure(*entry.value, depth + 1, problem))
                return false;
        }
    } else if (type != kind.number && type != kind.boolean) {
        problem = std::string("an object of type ") + type->name();
        return false;
    }
    // A count of 15 or more does not fit the marker's low bits and needs an extended count (see
    // putCount); write() allows 9 extra bytes for each.
    if (count >= 15)
        ++mLongCounts;
    if (mDataBytes > kMaxReachedPayload) // strings are counted as they are written
        return tooMuchPayload(problem);
    return true;
}

// Always answers false so that callers can return its result directly.
bool BinaryPlistWriter::tooMuchPayload(std::string& problem) const
{
    problem = "more than " + std::to_string(kMaxReachedPayload) + " bytes of strings and data";
    return false;
}

// `count` more bytes at the end of the output, to be written.
unsigned char* BinaryPlistWriter::grow(std::size_t count)
{
    // The output runs ahead of what is written in steps, so that small writes are not each a
    // resize; it is cut to what was written at the end.
    if (count > mOut->size() - mEnd)
        mOut->resize(std::max(mEnd + count + kGrowStep, std::min(2 * mOut->size(), mOut->capacity())));
    // The pointer is valid only until the next grow or putBytes, which may move the buffer;
    // callers that write later keep offsets instead.
    unsigned char* at = mOut->data() + mEnd;
    mEnd += count;
    return at;
}

void BinaryPlistWriter::putBytes(const unsigned char* bytes, std::size_t count)
{
    // The bytes of an empty vector may be null, and memcpy must not be given a null pointer.
    if (count == 0)
        return; // empty data may have no bytes at all
    if (count < kGrowStep) {
        std::memcpy(grow(count), bytes, count);
        return;
    }
    // Large data goes in once, not first zeroed by a resize.
    mOut->resize(mEnd);
    mOut->insert(mOut->end(), bytes, bytes + count);
    mEnd = mOut->size();
}

namespace {

void WriteBigEndian(unsigned char* at, std::uint64_t value, unsigned size)
{
    // Most significant byte first: 0x1234 in size 2 gives 0x12 0x34.
    for (unsigned i = 0; i < size; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
}

unsigned char IntegerMarker(unsigned width)
{
    // For widths 1, 2 and 4, width / 2 gives the size exponent 0, 1 and 2 that the marker's low
    // bits hold; 8 is mapped to 3 by hand.
    return static_cast<unsigned char>(kMarkerInteger << 4 | (width == 8 ? 3 : width / 2));
}

} // namespace

void BinaryPlistWriter::putBigEndian(std::uint64_t value, unsigned size)
{
    WriteBigEndian(grow(size), value, size);
}

void BinaryPlistWriter::putCount(unsigned kind, std::uint64_t count)
{
    // Counts up to 14 go in the low bits; 15 (0xF) marks an extended count.
    if (count < 15) {
        *grow(1) = static_cast<unsigned char>(kind << 4 | count);
        return;
    }
    const unsigned width = IntegerWidth(count);
    // Extended form: the kind marker with 0xF, an integer marker, then the count in `width` bytes,
    // 2 + width bytes in all.
    unsigned char* at = grow(2 + width);
    at[0] = static_cast<unsigned char>(kind << 4 | 0xF);
    at[1] = IntegerMarker(width);
    WriteBigEndian(at + 2, count, width);
}

// A new object starting here: its index.
std::uint64_t BinaryPlistWriter::begin()
{
    // Objects are numbered in the order they are started, so a container gets its index before any
    // of its values.
    mOffsets.push_back(mEnd);
    return mOffsets.size() - 1;
}

// The slot of `text` in the table of strings written: its own, or the free one it would take.
BinaryPlistWriter::Slot& BinaryPlistWriter::slotFor(std::uint64_t hash, const char* text, std::size_t length)
{
    // The table size is a power of two, and putString keeps it at most half full, so this probe
    // always reaches an empty slot and the loop ends.
    const std::size_t mask = mStrings.size() - 1;
    const auto shortHash = static_cast<std::uint32_t>(hash >> 32);
    std::size_t probes = 0;
    for (std::size_t at = static_cast<std::size_t>(hash) & mask;; at = (at + 1) & mask) {
        // Crowding is only recorded here; putString acts on it at its next call, so the look-up
        // under way still finishes with the current hash.
        if (++probes > kMaxProbes)
            mCrowded = true;
        Slot& slot = mStrings[at];
        if (slot.entry == 0)
            return slot;
        // The stored top 32 bits of the hash filter out most mismatches before lengths and bytes
        // are compared.
        if (slot.hash == shortHash) {
            const Written& written = mWritten[slot.entry - 1];
            if (written.length == length && std::memcmp(written.text, text, length) == 0)
                return slot;
        }
    }
}

std::uint64_t BinaryPlistWriter::hashText(std::string_view text, bool& ascii) const
{
    // Unkeyed, one pass gives both the hash and the ASCII test; keyed, they take two passes.
    if (!mKeyed)
        return ScanText(text, ascii);
    ascii = IsASCII(text);
    return KeyedHashText(text);
}

// The strings may be texts another process sent, chosen to fall on one hash of ScanText: from
// the first crowded look-up on, the table is keyed with the process's secret.
void BinaryPlistWriter::useKeyedHash()
{
    mKeyed = true;
    // Every slot is cleared and every string written so far is inserted again under its keyed
    // hash; the new hash is stored in mWritten so that later table doubling rehashes with it.
    std::fill(mStrings.begin(), mStrings.end(), Slot{});
    for (std::size_t i = 0; i < mWritten.size(); ++i) {
        Written& written = mWritten[i];
        written.hash = KeyedHashText(std::string_view(written.text, written.length));
        // Entry numbers are one-based because 0 marks an empty slot.
        slotFor(written.hash, written.text, written.length) =
            Slot{static_cast<std::uint32_t>(written.hash >> 32), static_cast<std::uint32_t>(i + 1)};
    }
}

std::uint64_t BinaryPlistWriter::putString(std::string_view text)
{
    // Switches at most once per write(): write() clears both flags.
    if (mCrowded && !mKeyed)
        useKeyedHash();
    bool ascii = false;
    const std::uint64_t hash = hashText(text, ascii);
    if (const Slot& slot = slotFor(hash, text.data(), text.size()); slot.entry != 0) {
        const Written& written = mWritten[slot.entry - 1];
        // A repeated string is not written again, but its payload counts at every reference, as
        // the reader counts it.
        mPayload += written.payload;
        return written.index;
    }
    const std::uint64_t index = begin();
    const std::uint64_t units = ascii ? text.size() : UTF16Units(text);
    // Payload is the bytes the reader will see: one a character for ASCII, two a unit for UTF-16.
    const std::uint64_t payload = ascii ? units : 2 * units;
    mPayload += payload;
    // Doubles the table before it would be more than half full, and reinserts each slot under its
    // stored hash.
    if (2 * (mWritten.size() + 1) > mStrings.size()) {
        std::vector<Slot> old(2 * mStrings.size(), Slot{});
        old.swap(mStrings);
        for (const Slot& slot : old)
            if (slot.entry != 0) {
                const Written& written = mWritten[slot.entry - 1];
                slotFor(written.hash, written.text, written.length) = slot;
            }
    }
    // Keeps a pointer into the caller's string, so the graph's texts must stay alive until write()
    // returns.
    mWritten.push_back(Written{text.data(), text.size(), hash, index, payload});
    // The same memory the reader charges for this string: its length if ASCII, else three bytes a
    // unit.
    mDecodedCost += StringCost(ascii ? text.size() : 3 * units);
    slotFor(hash, text.data(), text.size()) =
        Slot{static_cast<std::uint32_t>(hash >> 32), static_cast<std::uint32_t>(mWritten.size())};
    if (ascii) {
        putCount(kMarkerASCIIString, text.size());
        putBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        return index;
    }
    putCount(kMarkerUTF16String, units);
    // Room for every unit at once; nothing else grows the buffer until the loop below ends.
    unsigned char* unit = grow(2 * units);
    const auto put16 = [&unit](std::uint32_t value) {
        unit[0] = static_cast<unsigned char>(value >> 8);
        unit[1] = static_cast<unsigned char>(value);
        unit += 2;
    };
    const auto* byte = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = byte + text.size();
    while (byte < end) {
        // Assumes well-formed UTF-8; the lead byte alone decides how many bytes follow.
        std::uint32_t code = *byte;
        if (code < 0x80) {
            byte += 1;
        } else if (code < 0xE0) {
            code = (code & 0x1F) << 6 | (byte[1] & 0x3F);
            byte += 2;
        } else if (code < 0xF0) {
            code = (code & 0x0F) << 12 | (byte[1] & 0x3F) << 6 | (byte[2] & 0x3F);
            byte += 3;
        } else {
            code = (code & 0x07) << 18 | (byte[1] & 0x3F) << 12 | (byte[2] & 0x3F) << 6 | (byte[3] & 0x3F);
            byte += 4;
        }
        // A surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D then 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            put16(0xD800 | code >> 10);
            put16(0xDC00 | (code & 0x3FF));
        } else {
            put16(code);
        }
    }
    return index;
}

// Reserves the reference block now, so the container's bytes stay contiguous while its values are
// written after it; putRef fills the block in later.
std::size_t BinaryPlistWriter::reserveRefs(std::size_t count)
{
    const std::size_t start = mEnd;
    grow(count * mRefSize);
    return start;
}

void BinaryPlistWriter::putRef(std::size_t& at, const RefObject& value)
{
    // The value is written first, since its index is only known then; the reference is written
    // through a fresh data() because that write may have moved the buffer.
    const std::uint64_t index = put(value);
    WriteBigEndian(mOut->data() + at, index, mRefSize);
    at += mRefSize;
}

std::uint64_t BinaryPlistWriter::put(const RefObject& object)
{
    const Kinds& kind = Kind();
    const ObjectType* type = &object.type();
    if (type == kind.string)
        return putString(StringText(object));
    if (type == kind.boolean) {
        const bool value = BooleanValue(object);
        // Each boolean value is written once, at its first reference; every later reference
        // answers the same index.
        bool& have = value ? mHaveTrue : mHaveFalse;
        std::uint64_t& index = value ? mTrueIndex : mFalseIndex;
        if (!have) {
            index = begin();
            *grow(1) = value ? kTrue : kFalse;
            have = true;
        }
        return index;
    }
    const std::uint64_t index = begin();
    if (type == kind.number) {
        mDecodedCost += kObjectCost;
        // Every floating-point number is written as an 8-byte real, nine bytes with its marker,
        // whatever its value.
        if (NumberIsFloat(object)) {
            const double value = NumberDouble(object);
            std::uint64_t bits = 0;
            std::memcpy(&bits, &value, sizeof bits);
            unsigned char* at = grow(9);
            at[0] = kMarkerReal << 4 | 3;
            WriteBigEndian(at + 1, bits, 8);
        } else {
            // 64 bits wide; negative values travel as their two's complement and read back the same.
            const auto value = static_cast<std::uint64_t>(NumberInteger(object));
            // The narrowest width holding the unsigned value; a negative integer always takes 8
            // bytes.
            const unsigned width = IntegerWidth(value);
            unsigned char* at = grow(1 + width);
            at[0] = IntegerMarker(width);
            WriteBigEndian(at + 1, value, width);
        }
    } else if (type == kind.data) {
        const std::vector<unsigned char>& bytes = DataBytes(object);
        // Data is never shared: every reference writes its own copy and counts its payload again.
        mPayload += bytes.size();
        mDecodedCost += DataCost(bytes.size());
        putCount(kMarkerData, bytes.size());
        putBytes(bytes.data(), bytes.size());
    } else if (type == kind.array) {
        const std::vector<RefObject*>& values = ArrayValues(object);
        mDecodedCost += ArrayCost(values.size());
        putCount(kMarkerArray, values.size());
        // The references are filled in once the values have their indexes.
        std::size_t refs = reserveRefs(values.size());
        for (const RefObject* value : values)
            putRef(refs, *value);
    } else {
        const std::vector<DictionaryEntry>& entries = DictionaryEntries(object);
        mDecodedCost += DictionaryCost(entries.size());
        putCount(kMarkerDictionary, entries.size());
        std::size_t keys = reserveRefs(2 * entries.size());
        // Dictionary references are all keys, then all values, so the value block starts
        // entries.size() references after the keys.
        std::size_t values = keys + entries.size() * mRefSize;
        for (const DictionaryEntry& entry : entries) {
            putRef(keys, *entry.key);
            putRef(values, *entry.value);
        }
    }
    return index;
}

bool BinaryPlistWriter::write(const RefObject& root, std::vector<unsigned char>& out, std::string& problem)
{
    // Every counter is reset, so one writer can serve many graphs.
    mObjects = mNumbers = mLongCounts = mTextBytes = mDataBytes = mRefs = mPayload = mDecodedCost = 0;
    if (!measure(root, 0, problem))
        return false;
    // At most this long (equal strings written once make it shorter).
    mRefSize = IntegerWidth(mObjects - 1);
    // Upper bound: a marker byte per object, up to 8 more bytes per integer, 9 more per extended
    // count, the UTF-8 bytes of strings (UTF-16 of non-ASCII text is never longer) and data.
    const std::uint64_t body = kHeaderLength + mObjects + 8 * mNumbers + 9 * mLongCounts + mTextBytes +
                               mDataBytes + mRefs * mRefSize;
    const std::uint64_t length = body + mObjects * IntegerWidth(body) + kTrailerLength;
    mOffsets.clear();
    mHaveTrue = mHaveFalse = false;
    mKeyed = mCrowded = false;
    // The table keeps the size the last graph needed, unless that was large.
    if (mStrings.empty() || mStrings.size() > kKeptStringSlots) {
        mStrings.assign(kFirstStringSlots, Slot{});
        std::vector<Written>().swap(mWritten);
    } else
        std::fill(mStrings.begin(), mStrings.end(), Slot{});
    mWritten.clear();
    out.clear();
    // Reserving only up to just past the limit keeps an oversized graph from reserving more than a
    // passing one could need.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, kQNCoderMaxEncodedLength + 1ull)));
    mOut = &out;
    mEnd = 0;
    putBytes(reinterpret_cast<const unsigned char*>(kHeader), kHeaderLength);
    const std::uint64_t rootIndex = put(root);
    // Checked after writing, because repeated strings only count here, where putString adds their
    // payload.
    if (mPayload > kMaxReachedPayload)
        return tooMuchPayload(problem);
    const std::uint64_t table = mEnd;
    // Every offset is below the table's own offset, so this width fits them all.
    const unsigned offsetSize = IntegerWidth(table);
    for (const std::uint64_t offset : mOffsets)
        putBigEndian(offset, offsetSize);
    // Trailer of 32 bytes: six unused bytes, the offset and reference sizes, then the object
    // count, the root index and the table offset, eight bytes each.
    const unsigned char sizes[8] = {
        0, 0, 0, 0, 0, 0, static_cast<unsigned char>(offsetSize), static_cast<unsigned char>(mRefSize)};
    putBytes(sizes, sizeof sizes);
    putBigEndian(mOffsets.size(), 8);
    putBigEndian(rootIndex, 8);
    putBigEndian(table, 8);
    // Cuts off what grow ran ahead and drops the pointer to the caller's vector.
    out.resize(mEnd);
    mOut = nullptr;
    // The vector already holds the encoding when this or the next check fails; the caller must go
    // by the answer.
    if (out.size() > kQNCoderMaxEncodedLength) {
        problem = "encoded graph of " + std::to_string(out.size()) + " bytes is longer than the limit";
        return false;
    }
    // Every reader refuses a graph whose objects take more memory than its length allows (many
    // small numbers or empty containers): refused here, rather than sent to be refused.
    const std::uint64_t decoded = mDecodedCost + TablesCost(mOffsets.size());
    if (decoded > MemoryBudget(out.size())) {
        problem = "encoded graph of " + std::to_string(out.size()) + " bytes would take " +
                  std::to_string(decoded) + " bytes decoded, more than the " +
                  std::to_string(MemoryBudget(out.size())) + " its length allows";
        return false;
    }
    return true;
}

} // namespace QuenraDevice
