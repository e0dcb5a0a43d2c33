/*
 * Reads and checks the frame of a binary property list before any object is made: the header, the
 * trailer's widths, count, root and offset-table position, and that each object has a distinct
 * offset inside the object area. openLayout sets the fields that the lookup of a dictionary member
 * reads straight from the bytes, so it comes first. Separately, the writer's totals are sized into
 * an encoded length and memory need and held against the coder's limits, and UTF-16 text is
 * checked before it is converted. Each check that fails calls fail with a reason and answers
 * false.
 */
#include "BinaryPlistLayout.h"

namespace QuenraDevice {

bool BinaryPlistLayout::openLayout()
{
    using namespace BinaryPlist;
    // At least 40 bytes: an 8-byte header and a 32-byte trailer.
    if (mLength < kHeaderLength + kTrailerLength)
        return fail("shorter than a header and a trailer"), false;
    if (std::memcmp(mBytes, kHeader, kHeaderLength) != 0)
        return fail("no binary property list header"), false;
    const std::size_t trailer = mLength - kTrailerLength;
    // Trailer bytes 6 and 7 are the widths; then come three 8-byte big-endian fields: object
    // count, root index and offset-table position.
    mOffsetSize = mBytes[trailer + 6];
    mRefSize = mBytes[trailer + 7];
    mObjectCount = ReadUnsigned(mBytes + trailer + 8, 8);
    mRoot = ReadUnsigned(mBytes + trailer + 16, 8);
    const std::uint64_t offsetTable = ReadUnsigned(mBytes + trailer + 24, 8);
    if (!IsIntegerSize(mOffsetSize) || !IsIntegerSize(mRefSize))
        return fail("odd offset or reference size"), false;
    // The table must start after the header and no later than the trailer.
    if (offsetTable < kHeaderLength || offsetTable > trailer)
        return fail("offset table outside the data"), false;
    mOffsetTable = static_cast<std::size_t>(offsetTable);
    // The count's offsets must fit between the table and the trailer, and dividing avoids
    // overflow: with the table at 100, the trailer at 130 and 2-byte offsets, at most 15 objects
    // fit.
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
    // Every reference lies in the object area, so that area bounds how many there can be: with the
    // table at 108 and 2-byte references, 50 at most.
    mMaxElements = (mOffsetTable - kHeaderLength) / mRefSize;
    return true;
}

bool BinaryPlistLayout::member(std::uint64_t dictionary, std::string_view key, std::uint64_t& found)
{
    using namespace BinaryPlist;
    std::size_t position = 0;
    if (!start(dictionary, position))
        return false;
    // start leaves position at the object's marker byte.
    const unsigned marker = mBytes[position++];
    std::uint64_t count = 0;
    if ((marker >> 4) != kMarkerDictionary)
        return fail("not a dictionary"), false;
    if (!readCount(position, marker & 0xF, count))
        return false;
    // The dictionary's count key references and then count value references must all lie before
    // the offset table; the first test keeps count * 2 from overflowing.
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
        // A key of another length is skipped without reading its text.
        if (length != key.size())
            continue;
        bool equal = true;
        const std::size_t width = kind == kMarkerASCIIString ? 1 : 2;
        if (length > (mOffsetTable - at) / width)
            return fail("truncated string"), false;
        // A UTF-16 key matches when each unit equals the byte of key at the same place.
        for (std::size_t c = 0; c < key.size() && equal; ++c)
            equal = readUnsigned(at + c * width, static_cast<unsigned>(width)) ==
                    static_cast<unsigned char>(key[c]);
        if (!equal)
            continue;
        // The value's reference sits count places after its key's.
        found = ref(position, count + i);
        if (found >= mObjectCount)
            return fail("reference out of range"), false;
        return true;
    }
    // An absent key answers false without calling fail.
    return false;
}

// Every offset inside the objects, and no two the same: an object reached under many
// indexes would be made (or, for a container, read) once for each. Writers put objects in
// the order of their indexes, so one pass mostly settles it; otherwise a bit per byte of the
// objects marks the offsets taken.
bool BinaryPlistLayout::distinctOffsets()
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
    // ascendingOffsets answers false both for an offset outside the objects and for offsets out of
    // order; only the first sets a reason.
    if (!mReason.empty())
        return false;
    // Offsets that rise strictly are already distinct, so the bitmap is needed only for tables out
    // of order.
    if (ascending)
        return true;
    const std::size_t objectBytes = mOffsetTable - BinaryPlist::kHeaderLength;
    // One bit per byte of the object area, charged before it is made: 100 bytes of objects take 2
    // words, 16 bytes.
    const std::size_t words = objectBytes / 64 + 1;
    if (!charge(words * sizeof(std::uint64_t)))
        return false;
    std::vector<std::uint64_t> taken(words, 0);
    const unsigned char* table = mBytes + mOffsetTable;
    for (std::uint64_t i = 0; i < mObjectCount; ++i, table += mOffsetSize) {
        // ascendingOffsets has already put each offset inside the object area, so at always falls
        // within the bitmap.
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
template <unsigned Width> bool BinaryPlistLayout::ascendingOffsets()
{
    const unsigned char* table = mBytes + mOffsetTable;
    std::uint64_t previous = 0;
    bool ascending = true;
    for (std::uint64_t i = 0; i < mObjectCount; ++i, table += Width) {
        const std::uint64_t offset = BinaryPlist::ReadUnsigned(table, Width);
        if (offset < BinaryPlist::kHeaderLength || offset >= mOffsetTable)
            return fail("object offset outside the objects"), false;
        // An equal offset counts as out of order, which sends the table to the bitmap, where the
        // repeat is found.
        ascending = ascending && (i == 0 || offset > previous);
        previous = offset;
    }
    return ascending;
}

bool BinaryPlistLayout::encodable()
{
    using namespace BinaryPlist;
    // Reference width is the width of the largest index: 300 references need index 299, 2 bytes.
    const std::uint64_t refSize = IntegerWidth(mReferences - 1);
    const std::uint64_t body = kHeaderLength + mWriteBytes + mElements * refSize;
    // Each offset is below body, so body's width sizes them: 100 written bytes, 10 elements and
    // 1-byte references give a body of 118; 11 objects then make 118 + 11 + 32 = 161 bytes.
    const std::uint64_t length = body + mWriteObjects * IntegerWidth(body) + kTrailerLength;
    if (length > kQNCoderMaxEncodedLength)
        return fail("would encode longer than the coder's limit"), false;
    // The memory the written graph would take must fit the budget its own length would earn, as on
    // decode.
    if (mWriteCost + TablesCost(mWriteObjects) > MemoryBudget(length))
        return fail("written back, would take more memory than its length allows"), false;
    return true;
}

bool BinaryPlistLayout::checkUTF16(std::size_t position, std::uint64_t units, bool& ascii)
{
    // any collects the bits of every unit, so it stays below 0x80 only when each unit does: 0x41
    // and 0x42 give 0x43, ASCII, while one 0x100 makes it not.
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
            // The low surrogate was checked with its high one, so it is passed over.
            ++i;
        }
    }
    ascii = any < 0x80;
    return true;
}

} // namespace QuenraDevice
