/*
 * Declares conversions between host numbers and the byte arrays of device frames; in each one a
 * trailing bool picks big-endian order. Every value type has a pair: the to-array form writes into
 * a caller's byte buffer, and the from-array form fills a reference. The caller provides enough
 * bytes. The long and unsigned long overloads accept those types without a cast.
 */
#pragma once

// Byte order of the device's frames: big-endian commands and answers,
// little-endian event words. The last argument chooses big-endian.

#include <cstdint>

namespace Orvesta::DeviceDriver::Generic::Utilities::EndianConversion {

void ShortToByteArray(std::uint16_t value, std::uint8_t* bytes, bool bigEndian);
void ByteArrayToShort(const std::uint8_t* bytes, std::uint16_t& value, bool bigEndian);
void LongToByteArray(std::uint32_t value, std::uint8_t* bytes, bool bigEndian);
void LongToByteArray(std::int32_t value, std::uint8_t* bytes, bool bigEndian);
void LongToByteArray(unsigned long value, std::uint8_t* bytes, bool bigEndian);
void LongToByteArray(long value, std::uint8_t* bytes, bool bigEndian);
void ByteArrayToLong(const std::uint8_t* bytes, std::uint32_t& value, bool bigEndian);
void ByteArrayToLong(const std::uint8_t* bytes, std::int32_t& value, bool bigEndian);
void ByteArrayToLong(const std::uint8_t* bytes, unsigned long& value, bool bigEndian);
void ByteArrayToLong(const std::uint8_t* bytes, long& value, bool bigEndian);
void FloatToByteArray(float value, std::uint8_t* bytes, bool bigEndian);
void ByteArrayToFloat(const std::uint8_t* bytes, float& value, bool bigEndian);

} // namespace Orvesta::DeviceDriver::Generic::Utilities::EndianConversion
