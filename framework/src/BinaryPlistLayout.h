#pragma once

// The checks of one reading that need no sink: the header, the trailer and the offset table
// (opened once), where each object starts and what its references point at, and what the graph
// read so far costs (memory against the budget, container elements against the references the
// bytes hold, bytes of strings and data reached, and what the encoder would write back).
// BinaryPlistReader decodes objects on top of it; the checks run for every object are here
// inline, those run once a reading in BinaryPlistLayout.cpp.

#include "BinaryPlistFormat.h"
#include "QuenraDevice/QNCoder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuenraDevice {

class BinaryPlistLayout
{
public:
    const std::string& reason() const { return mReason; }
    std::uint64_t root() const { return mRoot; }

    // Follows `key` of the dictionary at `dictionary`: false and `reason()` set for malformed
    // bytes, false with no reason for a key the dictionary lacks.
    bool member(std::uint64_t dictionary, std::string_view key, std::uint64_t& found);

protected:
    // `visited` is the reader's table of objects reached, sized by open().
    BinaryPlistLayout(const unsigned char* bytes, std::size_t length, unsigned maxDepth,
                      std::vector<bool>& visited)
        : mBytes(bytes), mLength(length), mMaxDepth(maxDepth), mBudget(BinaryPlist::MemoryBudget(length)),
          mVisited(visited)
    {
    }

    // Checks the header, the trailer and the offset table, and charges the tables by object;
    // the reader sizes its tables after it.
    bool openLayout();

    // Whether the encoder could write the graph read: no longer than kQNCoderMaxEncodedLength,
    // and taking, decoded again, no more memory than that encoding's budget (the counts are
    // what it writes: strings and booleans once, every other object at every reference,
    // references as wide as the objects so counted need).
    bool encodable();

    // Checks `units` of UTF-16; `ascii` tells whether all of them are ASCII.
    bool checkUTF16(std::size_t position, std::uint64_t units, bool& ascii);

    // The first reason a reading fails for is the one kept.
    void fail(const char* why)
    {
        if (mReason.empty())
            mReason = why;
    }

    std::uint64_t readUnsigned(std::size_t position, unsigned size) const
    {
        return BinaryPlist::ReadUnsigned(mBytes + position, size);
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

    std::uint64_t ref(std::size_t refs, std::uint64_t i) const
    {
        return readUnsigned(refs + static_cast<std::size_t>(i) * mRefSize, mRefSize);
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

    const unsigned char* mBytes;
    std::size_t mLength;
    unsigned mMaxDepth;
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
    std::vector<bool>& mVisited; // objects already reached (but data)

private:
    bool distinctOffsets();
    template <unsigned Width> bool ascendingOffsets();

    std::string mReason;
};

} // namespace QuenraDevice
