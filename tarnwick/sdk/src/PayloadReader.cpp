/*
 * Every read checks bounds through RequireBytes, which raises only once strict; otherwise reads
 * past the end give zeros while the cursor still moves on, so atEnd then reports the overrun.
 * Wider numbers are built from u8 calls high byte first, and the text readers loop over u8 until a
 * zero.
 */
#include "PayloadReader.h"

#include <utf8.h>

#include <cstring>
#include <iterator>
#include <stdexcept>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

void PayloadReader::RequireBytes(std::size_t count) const
{
    // mPosition > mSize is tested first: lenient reads can leave the cursor past the end, and
    // mSize - mPosition would then wrap.
    if (mStrict && (mPosition > mSize || count > mSize - mPosition))
        throw std::runtime_error(mWhat + " runs past the received data");
}

std::uint8_t PayloadReader::u8()
{
    RequireBytes(1);
    const std::uint8_t value = mPosition < mSize ? mData[mPosition] : 0;
    ++mPosition;
    return value;
}

std::uint16_t PayloadReader::u16()
{
    const std::uint16_t high = u8();
    // The high byte is read in its own statement, so the two reads keep their order.
    return static_cast<std::uint16_t>((high << 8) | u8());
}

std::uint32_t PayloadReader::u32()
{
    const std::uint32_t high = u16();
    return (high << 16) | u16();
}

float PayloadReader::f32()
{
    const std::uint32_t bits = u32();
    float value = 0;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

void PayloadReader::bytes(std::uint8_t* destination, std::size_t count)
{
    RequireBytes(count);
    const std::size_t available = mPosition < mSize ? std::min(count, mSize - mPosition) : 0;
    if (available > 0)
        std::memcpy(destination, mData + mPosition, available);
    // The part beyond the data is zeroed: 4 bytes asked for with 1 left copy 1 and zero 3.
    std::memset(destination + available, 0, count - available);
    mPosition += count;
}

void PayloadReader::skip(std::size_t count)
{
    RequireBytes(count);
    mPosition += count;
}

std::string PayloadReader::getString()
{
    std::string text;
    for (;;) {
        const std::uint8_t c = u8();
        if (c == 0)
            return text;
        text.push_back(static_cast<char>(c));
    }
}

void PayloadReader::getUtf16Line(std::vector<std::uint16_t>& units)
{
    units.clear();
    for (;;) {
        const std::uint8_t low = u8();
        // Little-endian, unlike the numbers: bytes 0x41 0x00 give unit 0x0041.
        const std::uint16_t unit = static_cast<std::uint16_t>(low | (u8() << 8));
        units.push_back(unit);
        if (unit == 0)
            return;
    }
}

std::string Utf16ToUtf8(const std::vector<std::uint16_t>& units)
{
    std::string text;
    auto end = units.end();
    if (!units.empty() && units.back() == 0)
        --end;
    utf8::utf16to8(units.begin(), end, std::back_inserter(text));
    return text;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
