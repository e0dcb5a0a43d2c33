#pragma once

// The coder's encoder: writes a graph of framework objects straight into binary property-list
// bytes, the format BinaryPlistReader.h reads. Equal strings are written once (keys, modes and
// colour spaces repeat in every entry of a list); data is copied once, into the output.

#include "QuenraDevice/RefObject.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace QuenraDevice {

class BinaryPlistWriter
{
public:
    // Replaces `out` with the encoded graph (its capacity is used again). False, with `problem`
    // set, for a graph the reader would refuse: another kind of object, a dictionary key that
    // is no string, nesting deeper than the coder's limit, more strings and data than the
    // reader takes, more bytes than kQNCoderMaxEncodedLength, or objects that would take more
    // memory, decoded, than the reader allows for the bytes written.
    bool write(const RefObject& root, std::vector<unsigned char>& out, std::string& problem);

private:
    static constexpr std::size_t kFirstStringSlots = 64;
    static constexpr std::size_t kKeptStringSlots = 16 * 1024;

    static constexpr std::size_t kGrowStep = 4096;
    // Slots a look-up may pass before the table changes to the keyed hash.
    static constexpr std::size_t kMaxProbes = 32;

    // A string written, and its place in the table: slots are small so that looking a string
    // up mostly touches one cache line.
    struct Written
    {
        const char* text;
        std::size_t length;
        std::uint64_t hash;
        std::uint64_t index;   // of its object
        std::uint64_t payload; // bytes it counts at every reference
    };
    struct Slot
    {
        std::uint32_t hash = 0;  // the high half of the string's
        std::uint32_t entry = 0; // 1 + its place in mWritten; 0: free
    };

    bool measure(const RefObject& object, unsigned depth, std::string& problem);
    std::uint64_t put(const RefObject& object);
    bool tooMuchPayload(std::string& problem) const;
    unsigned char* grow(std::size_t count);
    void putBytes(const unsigned char* bytes, std::size_t count);
    std::uint64_t putString(std::string_view text);
    std::uint64_t hashText(std::string_view text, bool& ascii) const;
    void useKeyedHash();
    std::size_t reserveRefs(std::size_t count);
    void putRef(std::size_t& at, const RefObject& value);
    std::uint64_t begin();
    void putCount(unsigned kind, std::uint64_t count);
    void putBigEndian(std::uint64_t value, unsigned size);
    Slot& slotFor(std::uint64_t hash, const char* text, std::size_t length);

    std::vector<unsigned char>* mOut = nullptr;
    std::vector<std::uint64_t> mOffsets; // of each object written, by index
    std::size_t mEnd = 0;                // bytes written to *mOut (it may be longer)
    std::vector<Slot> mStrings;          // strings written, by hash (open addressing)
    std::vector<Written> mWritten;
    // Counted by measure, at every reference:
    std::uint64_t mObjects = 0;
    std::uint64_t mNumbers = 0;
    std::uint64_t mLongCounts = 0; // counts written after the marker
    std::uint64_t mTextBytes = 0;  // UTF-8 bytes of strings
    std::uint64_t mDataBytes = 0;
    std::uint64_t mRefs = 0; // references in containers
    // Counted by put, at every reference: bytes of strings (as written) and data.
    std::uint64_t mPayload = 0;
    // Counted by put, once per object written: the memory a reader counts for it.
    std::uint64_t mDecodedCost = 0;
    unsigned mRefSize = 0;
    std::uint64_t mTrueIndex = 0, mFalseIndex = 0;
    bool mHaveTrue = false, mHaveFalse = false;
    bool mKeyed = false;   // strings hashed with the process's secret key
    bool mCrowded = false; // a look-up passed kMaxProbes slots
};

} // namespace QuenraDevice
