/*
 * Packs and unpacks 16- and 32-bit integers and floats to and from raw byte arrays in either byte
 * order. All 32-bit forms go through Put32 and Get32, so every long overload reads or writes
 * exactly four bytes and keeps only the low 32 bits of wider types. Callers must supply at least
 * two or four bytes.
 */
#include "tarnwick/core/EndianConversion.h"

#include <cstring>

namespace Orvesta::DeviceDriver::Generic::Utilities::EndianConversion {

namespace {

// Byte i of the value goes to index i (little-endian) or 3-i (big-endian): 0x11223344 big-endian
// becomes 11 22 33 44.
void Put32(std::uint32_t value, std::uint8_t* bytes, bool bigEndian)
{
    for (int i = 0; i < 4; ++i)
        bytes[bigEndian ? 3 - i : i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Mirror of Put32: big-endian 11 22 33 44 reads back as 0x11223344.
std::uint32_t Get32(const std::uint8_t* bytes, bool bigEndian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<std::uint32_t>(bytes[bigEndian ? 3 - i : i]) << (8 * i);
    return value;
}

} // namespace

// 0x1234 big-endian gives bytes 12 34, little-endian 34 12.
void ShortToByteArray(std::uint16_t value, std::uint8_t* bytes, bool bigEndian)
{
    bytes[bigEndian ? 0 : 1] = static_cast<std::uint8_t>(value >> 8);
    bytes[bigEndian ? 1 : 0] = static_cast<std::uint8_t>(value);
}

void ByteArrayToShort(const std::uint8_t* bytes, std::uint16_t& value, bool bigEndian)
{
    value = bigEndian ? static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1])
                      : static_cast<std::uint16_t>((bytes[1] << 8) | bytes[0]);
}

void LongToByteArray(std::uint32_t value, std::uint8_t* bytes, bool bigEndian)
{
    Put32(value, bytes, bigEndian);
}
void LongToByteArray(std::int32_t value, std::uint8_t* bytes, bool bigEndian)
{
    Put32(static_cast<std::uint32_t>(value), bytes, bigEndian);
}
// A 64-bit unsigned long is truncated to its low 32 bits before packing.
void LongToByteArray(unsigned long value, std::uint8_t* bytes, bool bigEndian)
{
    Put32(static_cast<std::uint32_t>(value), bytes, bigEndian);
}
void LongToByteArray(long value, std::uint8_t* bytes, bool bigEndian)
{
    Put32(static_cast<std::uint32_t>(value), bytes, bigEndian);
}

void ByteArrayToLong(const std::uint8_t* bytes, std::uint32_t& value, bool bigEndian)
{
    value = Get32(bytes, bigEndian);
}
// The unsigned bits are cast to signed, so bytes FF FF FF FF read as -1.
void ByteArrayToLong(const std::uint8_t* bytes, std::int32_t& value, bool bigEndian)
{
    value = static_cast<std::int32_t>(Get32(bytes, bigEndian));
}
void ByteArrayToLong(const std::uint8_t* bytes, unsigned long& value, bool bigEndian)
{
    value = Get32(bytes, bigEndian);
}
// Zero-extended, for the signed form too.
void ByteArrayToLong(const std::uint8_t* bytes, long& value, bool bigEndian)
{
    value = Get32(bytes, bigEndian);
}

// memcpy moves the float's bit pattern into an integer without a pointer cast, then packs it like
// any 32-bit value.
void FloatToByteArray(float value, std::uint8_t* bytes, bool bigEndian)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    Put32(bits, bytes, bigEndian);
}

void ByteArrayToFloat(const std::uint8_t* bytes, float& value, bool bigEndian)
{
    const std::uint32_t bits = Get32(bytes, bigEndian);
    std::memcpy(&value, &bits, sizeof(value));
}

} // namespace Orvesta::DeviceDriver::Generic::Utilities::EndianConversion
