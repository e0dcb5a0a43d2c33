/*
 * Converts numbers into the image's fixed-width fields and appends them to a growable byte buffer
 * in little-endian order, throwing FandeckBuildError instead of writing a value that does not fit.
 * Every append first calls grow, which only checks that the buffer would stay within
 * kMaxImageBytes. Lengths are written in two ways: addSizedSection puts a u32 size in front of a
 * finished section, while beginSized reserves a zero u32 that endSized later patches. Each
 * beginSized mark must therefore be closed by endSized once the record's bytes are in.
 */
#include <cfloat>
#include <cmath>
#include <cstring>

#include <utf8.h>

#include "tarnwick/fandeck/FandeckImage.h"

namespace fandeck {

float toF32(double value, const char* what)
{
    // Rejects NaN, infinities and magnitudes above FLT_MAX; a value in range is rounded to the
    // nearest float, and a tiny value may end up subnormal or zero without an error.
    if (!std::isfinite(value) || std::fabs(value) > static_cast<double>(FLT_MAX))
        throw FandeckBuildError(std::string(what) + " does not fit a 32-bit float");
    return static_cast<float>(value);
}

std::uint8_t truncatedByte(double value, const char* what)
{
    if (!std::isfinite(value))
        throw FandeckBuildError(std::string(what) + " is not a finite number");
    // The fraction is dropped before the range check, so 255.9 gives 255 and -0.5 truncates to -0
    // and is accepted as 0.
    const double truncated = std::trunc(value);
    if (truncated < 0.0 || truncated > 255.0)
        throw FandeckBuildError(std::string(what) + " does not fit a byte");
    return static_cast<std::uint8_t>(truncated);
}

std::uint8_t rgbByte(double value, const char* what)
{
    // The negated test also rejects NaN; the cast truncates, so 254.7 gives 254, but unlike
    // truncatedByte, -0.5 and 255.5 are refused.
    if (!(value >= 0.0 && value <= 255.0))
        throw FandeckBuildError(std::string(what) + " does not fit a byte");
    return static_cast<std::uint8_t>(value);
}

} // namespace fandeck

void sectionHelper::grow(std::size_t count)
{
    // Checks only and reserves nothing; callers insert the bytes themselves afterwards.
    if (mBytes.size() + count > fandeck::kMaxImageBytes)
        throw fandeck::FandeckBuildError("image larger than " + std::to_string(fandeck::kMaxImageBytes) +
                                         " bytes");
}

void sectionHelper::addBytes(const unsigned char* data, std::size_t count)
{
    grow(count);
    mBytes.insert(mBytes.end(), data, data + count);
}

void sectionHelper::addZeros(std::size_t count)
{
    grow(count);
    mBytes.resize(mBytes.size() + count, 0);
}

void sectionHelper::addU8(std::uint8_t value)
{
    grow(1);
    mBytes.push_back(value);
}

void sectionHelper::addU16(std::uint16_t value)
{
    // Low byte first: 0x1234 is written as 34 12.
    const unsigned char bytes[2] = {static_cast<unsigned char>(value),
                                    static_cast<unsigned char>(value >> 8)};
    addBytes(bytes, 2);
}

void sectionHelper::addU32(std::uint32_t value)
{
    const unsigned char bytes[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                    static_cast<unsigned char>(value >> 16),
                                    static_cast<unsigned char>(value >> 24)};
    addBytes(bytes, 4);
}

void sectionHelper::addF32(float value)
{
    std::uint32_t bits = 0;
    // Copies the float's bit pattern unchanged rather than converting its value.
    std::memcpy(&bits, &value, sizeof bits);
    addU32(bits);
}

// values must point at three floats, written in the order given.
void sectionHelper::addLab(const float* values)
{
    addF32(values[0]);
    addF32(values[1]);
    addF32(values[2]);
}

// Writes a u16 byte count and then UTF-16LE code units; for "é" (two UTF-8 bytes) count is 1 and
// the prefix is 2.
void sectionHelper::addLine(std::string_view text)
{
    // Most texts are ASCII: one code unit per byte, no conversion needed.
    bool ascii = true;
    for (char c : text)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::u16string units;
    if (!ascii) {
        units.reserve(text.size());
        utf8::utf8to16(text.begin(), text.end(), std::back_inserter(units));
    }
    const std::size_t count = ascii ? text.size() : units.size();
    if (count > fandeck::kMaxLineUnits)
        throw fandeck::FandeckBuildError("text of " + std::to_string(count) +
                                         " UTF-16 code units does not fit a line");
    // The prefix counts bytes, twice the code units.
    addU16(static_cast<std::uint16_t>(count * 2));
    // The prefix is already appended, so the text bytes are checked separately before the buffer
    // is resized and filled in place.
    grow(count * 2);
    const std::size_t start = mBytes.size();
    mBytes.resize(start + count * 2);
    unsigned char* out = mBytes.data() + start;
    for (std::size_t i = 0; i < count; ++i) {
        // ASCII text is widened byte by byte, one code unit per char.
        const char16_t unit = ascii ? static_cast<char16_t>(text[i]) : units[i];
        out[2 * i] = static_cast<unsigned char>(unit & 0xFF);
        out[2 * i + 1] = static_cast<unsigned char>(unit >> 8);
    }
}

void sectionHelper::addSizedSection(const sectionHelper& other)
{
    if (other.size() > 0xFFFFFFFFu)
        throw fandeck::FandeckBuildError("section does not fit a u32 length");
    addU32(static_cast<std::uint32_t>(other.size()));
    addSection(other);
}

std::size_t sectionHelper::beginSized()
{
    const std::size_t mark = mBytes.size();
    addU32(0);
    return mark;
}

// The length leaves out the four placeholder bytes: a mark of 10 with the buffer at 30 bytes gives
// 16, patched in little-endian order.
void sectionHelper::endSized(std::size_t mark)
{
    const std::size_t length = mBytes.size() - mark - 4;
    if (length > 0xFFFFFFFFu)
        throw fandeck::FandeckBuildError("record does not fit a u32 length");
    for (int i = 0; i < 4; ++i)
        mBytes[mark + static_cast<std::size_t>(i)] = static_cast<unsigned char>(length >> (8 * i));
}
