/*
 * Lays device payloads out byte by byte for the data tests, each builder returning or extending a
 * Bytes vector. Device payloads use big-endian numbers and UTF-16 little-endian texts ended by a
 * zero unit. Versions.dat uses little-endian numbers and texts prefixed by a 16-bit length. The
 * list builders take an optional count that, when not negative, is written in place of the real
 * number of entries, so a payload can declare more or fewer entries than it holds.
 */
#pragma once

// Small builders of device payloads for the data tests: big-endian numbers,
// UTF-16 little-endian texts, multi-colour and language lists, stored
// records, storage descriptions and Versions.dat.

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick_test {

using Bytes = std::vector<std::uint8_t>;

// High byte first: 0x1234 gives 0x12, 0x34.
inline void Put16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

inline void Put32(Bytes& out, std::uint32_t value)
{
    // Big-endian by writing the high half first: 0x00010002 gives 00 01 00 02.
    Put16(out, static_cast<std::uint16_t>(value >> 16));
    Put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// Code units, little-endian, with the zero unit (unless `terminated` is false).
inline void PutUnits(Bytes& out, const std::vector<std::uint16_t>& units, bool terminated = true)
{
    // Low byte first, the reverse of Put16: unit 0x00E9 gives E9 00.
    for (const std::uint16_t unit : units) {
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    if (terminated) {
        out.push_back(0);
        out.push_back(0);
    }
}

// An ASCII text as UTF-16.
inline void PutText16(Bytes& out, const std::string& text)
{
    // Widens each char to one code unit, so only ASCII text maps one to one.
    PutUnits(out, std::vector<std::uint16_t>(text.begin(), text.end()));
}

// A high surrogate with no low one after it, between 'A' and 'B'.
inline const std::vector<std::uint16_t> kLoneSurrogate = {0x0041, 0xD800, 0x0042};

struct ColourEntry
{
    std::string deviceFileID;
    std::string colorID;
    std::vector<std::uint16_t> third{'t', '3'};
    // Written as the last byte of the entry.
    std::uint8_t tail = 0x7E;
};

inline Bytes MultiColorList(const std::vector<ColourEntry>& entries, int count = -1)
{
    // Two fixed bytes come before the count.
    Bytes out{0xAB, 0xCD};
    Put16(out, static_cast<std::uint16_t>(count < 0 ? entries.size() : static_cast<std::size_t>(count)));
    // Shared by all entries: the first entry's six bytes are 1 to 6, the second's 7 to 12, and so
    // on.
    std::uint8_t b = 1;
    for (const auto& entry : entries) {
        for (int i = 0; i < 6; ++i)
            out.push_back(b++);
        PutText16(out, entry.deviceFileID);
        PutText16(out, entry.colorID);
        PutUnits(out, entry.third);
        // The fourth and fifth texts are the same in every entry.
        PutText16(out, "four");
        PutText16(out, "five");
        out.push_back(entry.tail);
    }
    return out;
}

inline Bytes LanguageList(const std::vector<std::pair<std::uint16_t, std::string>>& languages, int count = -1)
{
    Bytes out;
    // A 16-bit count, then per language its 16-bit number and its UTF-16 name.
    Put16(out, static_cast<std::uint16_t>(count < 0 ? languages.size() : static_cast<std::size_t>(count)));
    for (const auto& [number, name] : languages) {
        Put16(out, number);
        PutText16(out, name);
    }
    return out;
}

struct RecordSpec
{
    std::uint16_t number = 3;
    std::uint16_t year = 2000;
    std::uint8_t month = 1, day = 1, hour = 12, minute = 0, second = 0;
    std::string deviceFileID = "Deck-1";
    std::string colorID = "RAL 1000";
    std::vector<std::uint16_t> third{'x'};
    std::vector<std::uint16_t> sixth{'y'};
    std::string textTag = "kitchen";
    std::string audio;
    std::uint8_t tail = 0x5C;
    // Number of filler bytes appended after the tail byte.
    std::size_t imageBytes = 20000;
};

inline Bytes Record(const RecordSpec& spec)
{
    Bytes out;
    Put16(out, spec.number);
    Put16(out, spec.year);
    // One byte each for month, day, hour, minute and second, after the 16-bit number and year.
    out.insert(out.end(), {spec.month, spec.day, spec.hour, spec.minute, spec.second});
    // Six fixed bytes between the time stamp and the texts.
    out.insert(out.end(), {10, 20, 30, 40, 50, 60});
    PutText16(out, spec.deviceFileID);
    PutText16(out, spec.colorID);
    PutUnits(out, spec.third);
    PutText16(out, "t4");
    PutText16(out, "t5");
    PutUnits(out, spec.sixth);
    PutText16(out, "t7");
    PutText16(out, "t8");
    PutText16(out, "t9");
    PutText16(out, spec.textTag);
    // The audio is copied as raw 8-bit bytes and ended by a single zero byte, not a zero unit.
    out.insert(out.end(), spec.audio.begin(), spec.audio.end());
    out.push_back(0);
    out.push_back(spec.tail);
    for (std::size_t i = 0; i < spec.imageBytes; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 7));
    return out;
}

inline Bytes StorageDescription(const std::vector<std::string>& texts, int count = -1)
{
    Bytes out;
    // The count is 32-bit here, unlike the 16-bit counts of the lists.
    Put32(out, static_cast<std::uint32_t>(count < 0 ? texts.size() : static_cast<std::size_t>(count)));
    for (const auto& text : texts) {
        // Plain 8-bit texts, each ended by one zero byte.
        out.insert(out.end(), text.begin(), text.end());
        out.push_back(0);
    }
    return out;
}

// Versions.dat: little-endian throughout.
inline void PutLe16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}

inline void PutLe32(Bytes& out, std::uint32_t value)
{
    PutLe16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    PutLe16(out, static_cast<std::uint16_t>(value >> 16));
}

inline void PutCounted(Bytes& out, const std::string& text)
{
    // Length first, then the bytes with no terminator: "1.05" gives 04 00 '1' '.' '0' '5'.
    PutLe16(out, static_cast<std::uint16_t>(text.size()));
    out.insert(out.end(), text.begin(), text.end());
}

struct VersionRecord
{
    std::uint16_t type = 2;
    std::string fileID, deviceFileName, sku, description, version;
    std::uint32_t length = 0xFFFFFFFF;
    std::string url;
};

inline Bytes VersionsFile(const std::vector<VersionRecord>& records)
{
    Bytes out;
    for (const auto& r : records) {
        // Each record is built on its own first, so that its size is known before it is written.
        Bytes record;
        PutLe16(record, r.type);
        PutCounted(record, r.fileID);
        PutCounted(record, r.deviceFileName);
        PutCounted(record, r.sku);
        PutCounted(record, r.description);
        PutCounted(record, r.version);
        PutLe32(record, r.length);
        PutCounted(record, r.url);
        // Each record is preceded by its own byte count as a little-endian 32-bit number.
        PutLe32(out, static_cast<std::uint32_t>(record.size()));
        out.insert(out.end(), record.begin(), record.end());
    }
    return out;
}

struct FandeckEntry
{
    std::string name;
    std::uint8_t state = 1;
    std::string version = "1.0";
    std::string fileID, sku, fileName;
    std::uint32_t length = 0;
};

// A fandeck list as the device sends it (after its status word).
inline Bytes FandeckList(const std::vector<FandeckEntry>& entries, int count = -1)
{
    // The same two leading bytes and 16-bit count as MultiColorList.
    Bytes out{0xAB, 0xCD};
    Put16(out, static_cast<std::uint16_t>(count < 0 ? entries.size() : static_cast<std::size_t>(count)));
    for (const auto& e : entries) {
        PutText16(out, e.name);
        out.push_back(e.state);
        PutText16(out, e.version);
        // Three fixed texts sit between the version and the file ID.
        for (const char* text : {"Edition", "Supplier", "Text"})
            PutText16(out, text);
        PutText16(out, e.fileID);
        PutText16(out, e.sku);
        PutText16(out, e.fileName);
        // The length is big-endian, unlike the little-endian length in Versions.dat.
        Put32(out, e.length);
    }
    return out;
}

} // namespace tarnwick_test
