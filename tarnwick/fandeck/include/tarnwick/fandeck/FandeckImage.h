// The device fandeck image: the file the colour-matching device matches against. Little-endian throughout;
// texts are "lines" (u16 byte count, then UTF-16LE code units, no terminator); sections are a u32 length and
// their bytes. Layout: magic "fndk", version 00 00 02 00, then the identification, harmony-method and
// colour-table sections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace fandeck {

constexpr unsigned char kImageMagic[4] = {0x66, 0x6E, 0x64, 0x6B};
constexpr unsigned char kImageVersion[4] = {0x00, 0x00, 0x02, 0x00};
// Far above any real fandeck (3,000 colours make well under 1 MB); bounds what a hostile document can make
// the builder allocate, since one sample may repeat a colour with long notes many times.
constexpr std::size_t kMaxImageBytes = 64u * 1024u * 1024u;
// A line's byte count is a u16: at most 32,767 UTF-16 code units.
constexpr std::size_t kMaxLineUnits = 0xFFFF / 2;

// Field codes of the colour table's descriptors.
enum FieldCode : std::uint16_t
{
    kKindFlag = 0,
    kDeviceLab = 1,
    kReferenceLab = 2,
    kCmyk = 3,
    kSixColour = 4,
    kSrgb255 = 5,
    kAdobeRgb255 = 6,
    kFormula = 7,
    kCustomValue = 8,
    kXyz = 9,
    kSrgb100 = 10,
    kAdobeRgb100 = 11,
    kColourName = 100,
    kPageName = 101,
    kRow = 103,
    kColumn = 105,
    kHarmonies = 200,
    kNote1 = 302,
    kNote2 = 303,
    kNote3 = 304,
    kNote4 = 401,
};

// Record kind flags.
constexpr std::uint8_t kKindColour = 0;
constexpr std::uint8_t kKindExcluded = 1;
constexpr std::uint8_t kKindIngredient = 2;
// The L*, a*, b* of device Lab fields that must never match: excluded colours and ingredients.
constexpr float kNoMatchLab = -10000.0f;

// Raised when a value or text does not fit its field; the builder then returns no image.
class FandeckBuildError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Converts a document number for a field; out of range, NaN and infinity are refused, never wrapped.
float toF32(double value, const char* what);
std::uint8_t truncatedByte(double value, const char* what); // truncated toward zero, 0 to 255
std::uint8_t rgbByte(double value, const char* what);       // an RGB component, 0 to 255

} // namespace fandeck

// A growable little-endian byte buffer the image is written into.
class sectionHelper
{
public:
    void addU8(std::uint8_t value);
    void addU16(std::uint16_t value);
    void addU32(std::uint32_t value);
    void addF32(float value);
    void addCMYK(const unsigned char* values) { addBytes(values, 4); }
    void addHexa(const unsigned char* values) { addBytes(values, 6); }
    void addRGB(const unsigned char* values) { addBytes(values, 3); }
    void addLab(const float* values);
    void addXYZ(const float* values) { addLab(values); }
    // The UTF-8 text as one line. Invalid UTF-8 raises UTF8-CPP's exception; a text longer than a line can
    // hold raises fandeck::FandeckBuildError.
    void addUtf16LineP(const std::string& text) { addLine(text); }
    void addLine(std::string_view text);
    void addSection(const sectionHelper& other) { addBytes(other.mBytes.data(), other.mBytes.size()); }
    // The u32 length of `other`, then its bytes.
    void addSizedSection(const sectionHelper& other);
    void addZeros(std::size_t count);
    void addBytes(const unsigned char* data, std::size_t count);

    // Reserves a u32 to be filled by endSized(): the length of what was appended since.
    std::size_t beginSized();
    void endSized(std::size_t mark);

    void clear() { mBytes.clear(); }
    std::size_t size() const { return mBytes.size(); }
    const std::vector<unsigned char>& bytes() const { return mBytes; }
    std::vector<unsigned char> release() { return std::move(mBytes); }

private:
    void grow(std::size_t count);
    std::vector<unsigned char> mBytes;
};
