#pragma once

// The binary property-list format as both coders see it: the header and trailer, the object
// markers, the widths of integers, offsets and references, and the memory counted for each
// kind of object (alike by the reader before it makes one and by the writer for what it writes).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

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

} // namespace QuenraDevice
