#include "BinaryPlistCheck.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace QuenraDevice {

namespace {

constexpr std::size_t kHeaderLength = 8;
constexpr std::size_t kTrailerLength = 32;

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

// Offsets and references are 1 to 8 bytes wide (the encoder picks 3 bytes too).
bool IsIntegerSize(unsigned size)
{
    return size >= 1 && size <= 8;
}

class Checker
{
public:
    Checker(const unsigned char* bytes, std::size_t length, unsigned maxDepth)
        : mBytes(bytes), mLength(length), mMaxDepth(maxDepth)
    {
    }

    std::string run()
    {
        if (mLength < kHeaderLength + kTrailerLength)
            return "shorter than a header and a trailer";
        if (std::memcmp(mBytes, "bplist00", kHeaderLength) != 0)
            return "no binary property list header";
        const std::size_t trailer = mLength - kTrailerLength;
        mOffsetSize = mBytes[trailer + 6];
        mRefSize = mBytes[trailer + 7];
        mObjectCount = readUnsigned(trailer + 8, 8);
        const std::uint64_t root = readUnsigned(trailer + 16, 8);
        const std::uint64_t offsetTable = readUnsigned(trailer + 24, 8);
        if (!IsIntegerSize(mOffsetSize) || !IsIntegerSize(mRefSize))
            return "odd offset or reference size";
        if (offsetTable < kHeaderLength || offsetTable > trailer)
            return "offset table outside the data";
        mOffsetTable = static_cast<std::size_t>(offsetTable);
        if (mObjectCount == 0 || mObjectCount > (trailer - mOffsetTable) / mOffsetSize)
            return "object count does not fit the offset table";
        if (root >= mObjectCount)
            return "root object out of range";
        mVisited.assign(static_cast<std::size_t>(mObjectCount), false);
        checkObject(root, 0, false);
        return mReason;
    }

private:
    // Big-endian unsigned of `size` bytes at `position` (inside the data).
    std::uint64_t readUnsigned(std::size_t position, unsigned size) const
    {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < size; ++i)
            value = (value << 8) | mBytes[position + i];
        return value;
    }

    bool fail(const std::string& why)
    {
        if (mReason.empty())
            mReason = why;
        return false;
    }

    // True when `count` bytes follow `position` before the offset table.
    bool fits(std::size_t position, std::uint64_t count) const
    {
        return position <= mOffsetTable && count <= mOffsetTable - position;
    }

    bool objectStart(std::uint64_t index, std::size_t& start)
    {
        const std::uint64_t offset =
            readUnsigned(mOffsetTable + static_cast<std::size_t>(index) * mOffsetSize, mOffsetSize);
        if (offset < kHeaderLength || offset >= mOffsetTable)
            return fail("object offset outside the objects");
        start = static_cast<std::size_t>(offset);
        return true;
    }

    // The size or count of an object whose marker has `low` in its low bits;
    // advances `position` past an extended count.
    bool readCount(std::size_t& position, unsigned low, std::uint64_t& count)
    {
        if (low != 0xF) {
            count = low;
            return true;
        }
        if (!fits(position, 1))
            return fail("truncated object count");
        const unsigned marker = mBytes[position];
        if ((marker >> 4) != kMarkerInteger || (marker & 0xF) > 3)
            return fail("object count is not an integer");
        const unsigned size = 1u << (marker & 0xF);
        if (!fits(position + 1, size))
            return fail("truncated object count");
        count = readUnsigned(position + 1, size);
        position += 1 + size;
        return true;
    }

    bool checkUTF16(std::size_t position, std::uint64_t units)
    {
        for (std::uint64_t i = 0; i < units; ++i) {
            const auto unit = static_cast<unsigned>(readUnsigned(position + 2 * i, 2));
            if (unit == 0)
                return fail("string holds a NUL character");
            if (unit >= 0xDC00 && unit <= 0xDFFF)
                return fail("string holds a lone low surrogate");
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (i + 1 == units)
                    return fail("string ends inside a surrogate pair");
                const auto next = static_cast<unsigned>(readUnsigned(position + 2 * (i + 1), 2));
                if (next < 0xDC00 || next > 0xDFFF)
                    return fail("string holds a lone high surrogate");
                ++i;
            }
        }
        return true;
    }

    bool checkContainer(std::uint64_t index, std::size_t position, std::uint64_t refs, unsigned depth,
                        bool dictionary)
    {
        if (refs > (mOffsetTable - position) / mRefSize)
            return fail("truncated container");
        if (mVisited[static_cast<std::size_t>(index)])
            return fail("container reached twice");
        mVisited[static_cast<std::size_t>(index)] = true;
        const std::uint64_t keys = dictionary ? refs / 2 : 0;
        for (std::uint64_t i = 0; i < refs; ++i) {
            const std::uint64_t ref =
                readUnsigned(position + static_cast<std::size_t>(i) * mRefSize, mRefSize);
            if (ref >= mObjectCount)
                return fail("reference out of range");
            if (!checkObject(ref, depth + 1, i < keys))
                return false;
        }
        return true;
    }

    bool checkObject(std::uint64_t index, unsigned depth, bool isKey)
    {
        if (depth > mMaxDepth)
            return fail("nested too deeply");
        std::size_t position = 0;
        if (!objectStart(index, position))
            return false;
        const unsigned marker = mBytes[position++];
        const unsigned kind = marker >> 4;
        const unsigned low = marker & 0xF;
        if (isKey && kind != kMarkerASCIIString && kind != kMarkerUTF16String)
            return fail("dictionary key is not a string");
        std::uint64_t count = 0;
        switch (kind) {
        case kMarkerSimple:
            if (marker == 0x08 || marker == 0x09)
                return true;
            return fail("null or fill object");
        case kMarkerInteger:
            if (low > 3)
                return fail("integer wider than 64 bits");
            return fits(position, 1u << low) || fail("truncated integer");
        case kMarkerReal:
            if (low != 2 && low != 3)
                return fail("real of an odd size");
            return fits(position, 1u << low) || fail("truncated real");
        case kMarkerData:
            if (!readCount(position, low, count))
                return false;
            return fits(position, count) || fail("truncated data");
        case kMarkerASCIIString:
            if (!readCount(position, low, count))
                return false;
            if (!fits(position, count))
                return fail("truncated string");
            for (std::uint64_t i = 0; i < count; ++i) {
                const unsigned char c = mBytes[position + i];
                if (c == 0 || c >= 0x80)
                    return fail("ASCII string holds a NUL or a non-ASCII byte");
            }
            return true;
        case kMarkerUTF16String:
            if (!readCount(position, low, count))
                return false;
            if (count > (mOffsetTable - position) / 2)
                return fail("truncated string");
            return checkUTF16(position, count);
        case kMarkerArray:
            if (!readCount(position, low, count))
                return false;
            return checkContainer(index, position, count, depth, false);
        case kMarkerDictionary:
            if (!readCount(position, low, count))
                return false;
            if (count > UINT64_MAX / 2)
                return fail("truncated container");
            return checkContainer(index, position, count * 2, depth, true);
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
    unsigned mOffsetSize = 0;
    unsigned mRefSize = 0;
    std::uint64_t mObjectCount = 0;
    std::size_t mOffsetTable = 0; // objects lie between the header and this offset
    std::vector<bool> mVisited;   // containers already checked
    std::string mReason;
};

} // namespace

std::string CheckBinaryPropertyList(const unsigned char* bytes, std::size_t length, unsigned maxDepth)
{
    if (!bytes)
        return "no bytes";
    return Checker(bytes, length, maxDepth).run();
}

} // namespace QuenraDevice
