// An independent reader of device fandeck images for tests: it shares no code with the builder and checks
// every length it meets, so an image that decodes is consistent in itself.
#pragma once

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fdktest {

// Each entry is 8 bytes, a u32 partner followed by a u16 method and a u16 primary flag, which
// matches the multiple-of-8 length check in decodeField.
struct Harmony
{
    std::uint32_t partner;
    std::uint16_t method;
    std::uint16_t primary;
};

// Holds one decoded value, with code and qualifier copied from the descriptor; only the member
// that fits the code is filled and the others stay empty.
struct Field
{
    std::uint16_t code = 0;
    std::uint16_t qualifier = 0;
    std::vector<float> floats;                            // Lab, XYZ
    std::vector<std::uint8_t> bytes;                      // kind, CMYK, six-colour, RGB, custom
    std::string text;                                     // lines, as UTF-8
    std::vector<std::pair<std::uint32_t, float>> formula; // code 7
    std::vector<Harmony> harmonies;                       // code 200
};

struct Record
{
    std::uint32_t length = 0;
    std::vector<Field> fields;

    // The n-th field with this descriptor (descriptors may repeat through the folding of 8 and 9).
    const Field& field(std::uint16_t code, std::uint16_t qualifier, int n = 0) const
    {
        // n is decremented only when code and qualifier match, so n = 1 returns the second
        // matching field.
        for (const Field& f : fields)
            if (f.code == code && f.qualifier == qualifier && n-- == 0)
                return f;
        throw std::runtime_error("no field " + std::to_string(code) + "," + std::to_string(qualifier));
    }
    // at(0) throws if the field has no byte, but a code-0 field always decodes exactly one byte.
    std::uint8_t kind() const { return field(0, 0).bytes.at(0); }
    const std::string& name() const { return field(100, 0).text; }
};

struct Image
{
    std::vector<std::string> identification; // 7 lines
    std::uint16_t identificationZero = 0xFFFF;
    std::vector<std::pair<std::uint16_t, std::string>> regionNames;
    std::uint32_t methodsSectionLength = 0;
    std::vector<std::string> methods;
    std::uint32_t included = 0, excluded = 0, ingredients = 0, colourRecords = 0, distinctNames = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> descriptors;
    std::vector<Record> records;
};

// Reads little-endian values from a byte range it does not own, checking each read against the
// range, so the underlying buffer must outlive every cursor made from it, including the ones that
// section returns.
class Cursor
{
public:
    Cursor(const unsigned char* data, std::size_t size) : mData(data), mSize(size) {}

    void need(std::size_t n) const
    {
        // Comparing the remaining count with n, rather than computing mPos + n, cannot overflow,
        // since mPos never passes mSize.
        if (mSize - mPos < n)
            throw std::runtime_error("image ends early at " + std::to_string(mPos));
    }
    std::uint8_t u8()
    {
        need(1);
        return mData[mPos++];
    }
    std::uint16_t u16()
    {
        // The low byte is read in its own statement before the high byte, which fixes the byte
        // order: bytes 0x34 0x12 give 0x1234.
        const std::uint16_t low = u8();
        return static_cast<std::uint16_t>(low | (u8() << 8));
    }
    std::uint32_t u32()
    {
        const std::uint32_t low = u16();
        return low | (static_cast<std::uint32_t>(u16()) << 16);
    }
    float f32()
    {
        const std::uint32_t bits = u32();
        float value;
        // memcpy reinterprets the 32 bits as a float without breaking aliasing rules.
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::string line()
    {
        // The prefix counts bytes of UTF-16 text rather than characters, so it must be even, and
        // the result is re-encoded as UTF-8.
        const std::uint16_t bytes = u16();
        if (bytes % 2 != 0)
            throw std::runtime_error("odd line length");
        std::string out;
        for (std::size_t i = 0; i < bytes / 2u; ++i) {
            std::uint32_t cp = u16();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                // A high surrogate must not be the last unit, otherwise its partner would be read
                // from beyond the line.
                if (i + 1 >= bytes / 2u)
                    throw std::runtime_error("lone high surrogate");
                const std::uint32_t low = u16();
                ++i;
                if (low < 0xDC00 || low > 0xDFFF)
                    throw std::runtime_error("bad low surrogate");
                // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                throw std::runtime_error("lone low surrogate");
            }
            // This is the standard UTF-8 encoding by range, e.g. U+00E9 becomes C3 A9.
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        return out;
    }
    // The u32 length is checked against the remaining bytes before the inner cursor is made, and
    // the outer cursor then skips the whole section, so sections must be read in their stored
    // order.
    Cursor section()
    {
        const std::uint32_t length = u32();
        need(length);
        Cursor inner(mData + mPos, length);
        mPos += length;
        return inner;
    }
    bool atEnd() const { return mPos == mSize; }
    std::size_t position() const { return mPos; }

private:
    const unsigned char* mData;
    std::size_t mSize;
    std::size_t mPos = 0;
};

// The layout depends only on the code. Fixed-size codes read a set number of bytes or floats,
// codes 7 and 200 carry their own u32 byte length, and text codes read a line. An unknown code
// throws, so one unknown descriptor makes the whole image fail.
inline Field decodeField(Cursor& c, std::uint16_t code, std::uint16_t qualifier)
{
    Field f;
    f.code = code;
    f.qualifier = qualifier;
    auto bytes = [&](int n) {
        for (int i = 0; i < n; ++i)
            f.bytes.push_back(c.u8());
    };
    switch (code) {
    case 0:
    case 8:
        bytes(1);
        break;
    case 1:
    case 2:
    case 9:
        for (int i = 0; i < 3; ++i)
            f.floats.push_back(c.f32());
        break;
    case 3:
        bytes(4);
        break;
    case 4:
        bytes(6);
        break;
    case 5:
    case 6:
    case 10:
    case 11:
        bytes(3);
        break;
    case 7: {
        // The length is in bytes: 8 per entry, holding a u32 record index and an f32 amount.
        const std::uint32_t length = c.u32();
        if (length % 8 != 0)
            throw std::runtime_error("formula length not a multiple of 8");
        for (std::uint32_t i = 0; i < length / 8; ++i) {
            const std::uint32_t record = c.u32();
            f.formula.emplace_back(record, c.f32());
        }
        break;
    }
    case 200: {
        const std::uint32_t length = c.u32();
        if (length % 8 != 0)
            throw std::runtime_error("harmony length not a multiple of 8");
        for (std::uint32_t i = 0; i < length / 8; ++i) {
            Harmony h;
            h.partner = c.u32();
            h.method = c.u16();
            h.primary = c.u16();
            f.harmonies.push_back(h);
        }
        break;
    }
    case 100:
    case 101:
    case 103:
    case 105:
    case 302:
    case 303:
    case 304:
    case 401:
        f.text = c.line();
        break;
    default:
        throw std::runtime_error("unknown field code " + std::to_string(code));
    }
    return f;
}

inline Image decodeImage(const std::vector<unsigned char>& bytes)
{
    static const unsigned char head[8] = {0x66, 0x6E, 0x64, 0x6B, 0x00, 0x00, 0x02, 0x00};
    // The first 8 bytes must match the expected header exactly, so any other header or version is
    // rejected.
    if (bytes.size() < 8 || std::memcmp(bytes.data(), head, 8) != 0)
        throw std::runtime_error("bad magic or version");
    Cursor image(bytes.data() + 8, bytes.size() - 8);
    Image out;

    // There are three length-prefixed sections in a fixed order: identification, methods and the
    // colour table.
    Cursor id = image.section();
    for (int i = 0; i < 7; ++i)
        out.identification.push_back(id.line());
    out.identificationZero = id.u16();
    const std::uint16_t regions = id.u16();
    for (std::uint16_t i = 0; i < regions; ++i) {
        const std::uint16_t language = id.u16();
        out.regionNames.emplace_back(language, id.line());
    }
    // A section that decodes with bytes left over shows that its length does not match its
    // content, so it is refused.
    if (!id.atEnd())
        throw std::runtime_error("identification section has trailing bytes");

    Cursor methods = image.section();
    // An empty methods section means there are no methods; otherwise it must hold u32 1, a count,
    // u16 0 and then that many lines.
    if (!methods.atEnd()) {
        if (methods.u32() != 1)
            throw std::runtime_error("method section does not start with 1");
        const std::uint32_t count = methods.u32();
        if (methods.u16() != 0)
            throw std::runtime_error("method section lacks its u16 0");
        for (std::uint32_t i = 0; i < count; ++i)
            out.methods.push_back(methods.line());
        if (!methods.atEnd())
            throw std::runtime_error("method section has trailing bytes");
    }

    Cursor table = image.section();
    // The colour table must be the last thing in the image.
    if (!image.atEnd())
        throw std::runtime_error("bytes after the colour table");
    out.included = table.u32();
    out.excluded = table.u32();
    out.ingredients = table.u32();
    out.colourRecords = table.u32();
    out.distinctNames = table.u32();
    // The descriptor list is shared by all records, so each record holds one field per descriptor,
    // in the same order.
    const std::uint32_t descriptorCount = table.u32();
    for (std::uint32_t i = 0; i < descriptorCount; ++i) {
        const std::uint16_t code = table.u16();
        out.descriptors.emplace_back(code, table.u16());
    }
    // The sum is computed in 64 bits so that two large u32 counts cannot wrap.
    const std::uint64_t recordCount = static_cast<std::uint64_t>(out.colourRecords) + out.ingredients;
    for (std::uint64_t r = 0; r < recordCount; ++r) {
        // Each record is its own section, so a field that runs past its record fails on the length
        // check instead of reading into the next record.
        Cursor record = table.section();
        Record decoded;
        for (const auto& d : out.descriptors)
            decoded.fields.push_back(decodeField(record, d.first, d.second));
        if (!record.atEnd())
            throw std::runtime_error("record " + std::to_string(r) + " longer than its fields");
        out.records.push_back(std::move(decoded));
    }
    if (!table.atEnd())
        throw std::runtime_error("colour table has trailing bytes");
    return out;
}

// Consistency every image must have; returns an empty text or what is wrong.
inline std::string checkInvariants(const Image& image)
{
    // The (0,0) descriptor is checked here, and this check guarantees that kind() below finds its
    // field.
    if (image.descriptors.size() < 4 ||
        image.descriptors[0] != std::make_pair<std::uint16_t, std::uint16_t>(1, 1) ||
        image.descriptors[1] != std::make_pair<std::uint16_t, std::uint16_t>(1, 2) ||
        image.descriptors[2] != std::make_pair<std::uint16_t, std::uint16_t>(0, 0) ||
        image.descriptors[3] != std::make_pair<std::uint16_t, std::uint16_t>(100, 0))
        return "fixed descriptors missing";
    if (image.included + image.excluded != image.colourRecords)
        return "colour counts do not add up";
    std::uint32_t included = 0, excluded = 0;
    for (std::size_t r = 0; r < image.records.size(); ++r) {
        const std::uint8_t kind = image.records[r].kind();
        const bool colour = r < image.colourRecords;
        // Colour records come first with kind 0 (included) or 1 (excluded), and every later record
        // is an ingredient with kind 2.
        if (colour ? kind > 1 : kind != 2)
            return "record " + std::to_string(r) + " has kind " + std::to_string(kind);
        included += kind == 0;
        excluded += kind == 1;
        for (const Field& f : image.records[r].fields) {
            // Formula entries must point at ingredient records: with 100 colour records and 3
            // ingredients, only indices 100 to 102 pass.
            for (const auto& entry : f.formula)
                if (entry.first < image.colourRecords || entry.first >= image.records.size())
                    return "formula points outside the ingredients";
            for (const Harmony& h : f.harmonies)
                if (h.partner >= image.colourRecords || h.method >= image.methods.size())
                    return "harmony points outside the colours or methods";
        }
    }
    if (included != image.included || excluded != image.excluded)
        return "kind flags do not match the counts";
    return std::string();
}

} // namespace fdktest
