#pragma once

// A bounded reader over the payload of a device reply: big-endian numbers,
// bytes and zero-terminated texts (8-bit, and UTF-16 little-endian). It never
// touches memory past the received data. Past the end it yields zeros, as the
// zero-filled answer buffers of the device functions do, unless it is strict:
// then reading past the end raises (a list whose entries run on).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class PayloadReader
{
public:
    PayloadReader(const std::uint8_t* data, std::size_t size) : mData(data), mSize(size) {}

    // From here on, reading past the end raises with `what` in its text.
    void SetStrict(const std::string& what)
    {
        mStrict = true;
        mWhat = what;
    }

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    float f32();
    void bytes(std::uint8_t* destination, std::size_t count);
    void skip(std::size_t count);

    // The zero-terminated 8-bit text at the cursor; the cursor moves past its zero.
    std::string getString();
    // The zero-terminated UTF-16 little-endian text at the cursor, its zero
    // unit included; the cursor moves past that unit.
    void getUtf16Line(std::vector<std::uint16_t>& units);

    std::size_t position() const { return mPosition; }
    bool atEnd() const { return mPosition >= mSize; }

private:
    void RequireBytes(std::size_t count) const;

    const std::uint8_t* mData;
    std::size_t mSize;
    std::size_t mPosition = 0;
    bool mStrict = false;
    std::string mWhat;
};

// A UTF-16 text of getUtf16Line as UTF-8 (its zero unit dropped); invalid
// UTF-16 raises utf8cpp's "Invalid UTF-16".
std::string Utf16ToUtf8(const std::vector<std::uint16_t>& units);

// Copies `text` into a record's 260-byte field: cut at a character boundary,
// always terminated.
template <std::size_t N> void CopyTextField(const std::string& text, char (&field)[N]);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK

#include "InterfaceState.h"

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

template <std::size_t N> void CopyTextField(const std::string& text, char (&field)[N])
{
    CopyAnswer(text, field, N);
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
