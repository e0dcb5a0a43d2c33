// The device-data decoders and Versions.dat, over bytes: no device.

#include "../src/DeviceDataDecoders.h"
#include "../src/PayloadReader.h"
#include "../src/VersionHelper.h"
#include "PayloadBuilders.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

namespace tarnwick_test {
namespace {

using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

// Julian dates start at noon: midnight on 1 January 1970 is 2440587.5, and noon on 1 January 2000
// is exactly 2451545.0.
TEST(JulianDate, KnownDates)
{
    struct Case
    {
        sDateTime date;
        double expected;
    };
    // 13:05:09 on 29 February 2012 is 1 h 5 min 9 s past that day's noon, 2455987.0, so the
    // fractions of a day are added to it.
    const Case cases[] = {
        {{2000, 1, 1, 12, 0, 0}, 2451545.0},
        {{1970, 1, 1, 0, 0, 0}, 2440587.5},
        {{0, 3, 1, 0, 0, 0}, 1721119.5},
        {{-1, 3, 1, 0, 0, 0}, 1721119.5}, // year -1 counts as year 0
        {{2012, 2, 29, 13, 5, 9}, 2455987.0 + 1.0 / 24 + 5.0 / 1440 + 9.0 / 86400},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(calcJulianDate(c.date), c.expected) << c.date.year;
}

TEST(PayloadReaderTest, Utf16LinesAndBounds)
{
    // The first line is 0x41, 0x42 and a zero unit, with units taken two bytes at a time, low byte
    // first; a single byte 0x43 follows it.
    const Bytes bytes{0x41, 0, 0x42, 0, 0, 0, 0x43};
    PayloadReader reader(bytes.data(), bytes.size());
    std::vector<std::uint16_t> units;
    reader.getUtf16Line(units);
    // The terminating zero is kept among the units, and the position moves past it to 6.
    EXPECT_EQ(units, (std::vector<std::uint16_t>{0x41, 0x42, 0}));
    EXPECT_EQ(reader.position(), 6u);
    // A text cut by the end of the data ends there; a strict reader refuses.
    reader.getUtf16Line(units);
    EXPECT_EQ(Utf16ToUtf8(units), "C");
    PayloadReader strict(bytes.data(), bytes.size());
    strict.skip(6);
    // Once strict, the reader throws instead of cutting short a text that ends with the data.
    strict.SetStrict("Entry");
    EXPECT_THROW(strict.getUtf16Line(units), std::runtime_error);
    // Converting a lone surrogate throws.
    EXPECT_THROW(Utf16ToUtf8(kLoneSurrogate), std::exception);
}

TEST(MultiColorDecoder, CountsCapacityAndTexts)
{
    const Bytes list = MultiColorList({{"Deck-A", "C1"}, {"Deck-B", "C2"}, {"Deck-C", "C3"}});
    unsigned written = 9;
    // With a null array and capacity 0, the decoder returns the full count, 3, writes nothing and
    // sets `written` to 0.
    EXPECT_EQ(DecodeMultiColorList(list.data(), list.size(), nullptr, 0, written), 3u);
    EXPECT_EQ(written, 0u);

    std::vector<sMultiColorData> entries(3);
    EXPECT_EQ(DecodeMultiColorList(list.data(), list.size(), entries.data(), 3, written), 3u);
    EXPECT_EQ(written, 3u);
    EXPECT_STREQ(entries[2].deviceFileID, "Deck-C");
    EXPECT_STREQ(entries[2].colorID, "C3");
    EXPECT_EQ(entries[0].colorBytes[0], 1);
    EXPECT_EQ(entries[1].colorBytes[0], 7);
    EXPECT_EQ(entries[2].tailByte, 0x7E);
    // The dropped texts appear nowhere.
    const std::string all(reinterpret_cast<const char*>(entries.data()),
                          entries.size() * sizeof(sMultiColorData));
    EXPECT_EQ(all.find("four"), std::string::npos);

    // Never more than the array holds.
    std::vector<sMultiColorData> two(2);
    // The return value is still the list's count, 3, while `written` is capped at the capacity, 2.
    EXPECT_EQ(DecodeMultiColorList(list.data(), list.size(), two.data(), 2, written), 3u);
    EXPECT_EQ(written, 2u);

    const Bytes none = MultiColorList({});
    EXPECT_EQ(DecodeMultiColorList(none.data(), none.size(), entries.data(), 3, written), 0u);
    EXPECT_EQ(written, 0u);
}

TEST(MultiColorDecoder, FailuresKeepTheEntriesBefore)
{
    std::vector<sMultiColorData> entries(5);
    unsigned written = 0;
    // Five announced, two sent: no made-up entries.
    const Bytes shortList = MultiColorList({{"A", "1"}, {"B", "2"}}, 5);
    EXPECT_THROW(DecodeMultiColorList(shortList.data(), shortList.size(), entries.data(), 5, written),
                 std::runtime_error);
    EXPECT_EQ(written, 2u);
    EXPECT_STREQ(entries[1].deviceFileID, "B");

    // Invalid UTF-16 in a dropped text still fails.
    ColourEntry bad{"C", "3"};
    // The second entry's third text is invalid, so decoding throws after the first entry, with
    // `written` at 1.
    bad.third = kLoneSurrogate;
    const Bytes badList = MultiColorList({{"A", "1"}, bad});
    EXPECT_THROW(DecodeMultiColorList(badList.data(), badList.size(), entries.data(), 5, written),
                 std::exception);
    EXPECT_EQ(written, 1u);

    // A text over 259 bytes is cut at a character boundary and terminated.
    Bytes longList{0, 0, 0, 1, 1, 2, 3, 4, 5, 6};
    PutUnits(longList, std::vector<std::uint16_t>(200, 0x00E9)); // 400 bytes as UTF-8
    // The next text becomes colorID; three empty texts follow, then the tail byte 9.
    PutText16(longList, "id");
    for (int i = 0; i < 3; ++i)
        PutText16(longList, "");
    longList.push_back(9);
    ASSERT_EQ(DecodeMultiColorList(longList.data(), longList.size(), entries.data(), 5, written), 1u);
    EXPECT_EQ(std::strlen(entries[0].deviceFileID), 258u);
    EXPECT_STREQ(entries[0].colorID, "id");
    EXPECT_EQ(entries[0].tailByte, 9);
}

TEST(LanguageDecoder, EntriesAndRunOn)
{
    const Bytes list = LanguageList({{0, "English"}, {7, "Deutsch"}});
    std::vector<sLanguageData> entries(2);
    unsigned written = 0;
    EXPECT_EQ(DecodeLanguageList(list.data(), list.size(), entries.data(), 2, written), 2u);
    EXPECT_EQ(entries[1].languageNumber, 7);
    EXPECT_STREQ(entries[1].name, "Deutsch");
    // Two languages are announced and one is sent: the decoder throws, with the first entry
    // written.
    const Bytes runsOn = LanguageList({{0, "English"}}, 2);
    EXPECT_THROW(DecodeLanguageList(runsOn.data(), runsOn.size(), entries.data(), 2, written),
                 std::runtime_error);
    EXPECT_EQ(written, 1u);
}

TEST(RecordDecoder, FieldsAudioNamesAndShortPayloads)
{
    RecordSpec spec;
    spec.audio = "bells";
    const Bytes bytes = Record(spec);
    auto record = std::make_unique<sRecordData>();
    DecodeRecord(bytes.data(), bytes.size(), *record);
    EXPECT_EQ(record->recordNumber, 3);
    EXPECT_DOUBLE_EQ(record->julianDate, 2451545.0);
    EXPECT_EQ(record->rgbA[2], 30);
    EXPECT_EQ(record->rgbD65[0], 40);
    EXPECT_STREQ(record->deviceFileID, "Deck-1");
    EXPECT_STREQ(record->colorID, "RAL 1000");
    EXPECT_STREQ(record->textTag, "kitchen");
    EXPECT_STREQ(record->audioFileName, "bells.wav");
    EXPECT_EQ(record->tailByte, 0x5C);
    // Image byte i is i times 7 kept to 8 bits, so byte 19999 is compared after the same cast.
    EXPECT_EQ(record->image[19999], static_cast<std::uint8_t>(19999 * 7));

    // No audio name: no extension. A long one keeps room for it.
    spec.audio.clear();
    Bytes plain = Record(spec);
    DecodeRecord(plain.data(), plain.size(), *record);
    EXPECT_STREQ(record->audioFileName, "");
    // A 300-character name is cut to 255 so that ".wav" still fits: 259 bytes plus the terminator
    // fill the 260-byte field.
    spec.audio = std::string(300, 'a');
    plain = Record(spec);
    DecodeRecord(plain.data(), plain.size(), *record);
    EXPECT_EQ(std::string(record->audioFileName), std::string(255, 'a') + ".wav");

    // Invalid UTF-16 in the 6th text is read past; in the 3rd it fails.
    spec.audio.clear();
    // Invalid UTF-16 in the sixth text is skipped, but in the third it throws.
    spec.sixth = kLoneSurrogate;
    plain = Record(spec);
    EXPECT_NO_THROW(DecodeRecord(plain.data(), plain.size(), *record));
    spec.third = kLoneSurrogate;
    plain = Record(spec);
    EXPECT_THROW(DecodeRecord(plain.data(), plain.size(), *record), std::exception);

    // A payload that ends early: zeros and empty texts beyond it.
    std::memset(record.get(), 0xEE, sizeof(sRecordData));
    const Bytes head(bytes.begin(), bytes.begin() + 12);
    DecodeRecord(head.data(), head.size(), *record);
    EXPECT_EQ(record->rgbA[2], 30);
    EXPECT_EQ(record->rgbD65[0], 0);
    EXPECT_STREQ(record->deviceFileID, "");
    EXPECT_STREQ(record->audioFileName, "");
    EXPECT_EQ(record->image[0], 0);
}

TEST(DiskSpaceDecoder, SixTextsOrNothing)
{
    struct Case
    {
        Bytes payload;
        bool decoded;
    };
    // The label word itself is not checked, only that a word, a space and a number follow: the
    // 5000-letter label decodes, while a missing text, a bare number or a missing number does not.
    // 3000000000 is refused as well.
    const Case cases[] = {
        {StorageDescription({"SN", "b", "c", "Total 1000", "Used 400", "Free 600"}), true},
        {StorageDescription({"SN", "b", "c", "Total 1000", "Used 400"}), false},
        {StorageDescription({"SN", "b", "c", "Total 1000", "Used", "Free 600"}), false},
        {StorageDescription({"SN", "b", "c", "Total 3000000000", "Used 400", "Free 600"}), false},
        {StorageDescription({"SN", "b", "c", "1000", "Used 400", "Free 600"}), false},
        {StorageDescription({"SN", "b", "c", std::string(5000, 'w') + " 1", "Used 4", "Free 6"}), true},
        {StorageDescription({}, 0), false},
        {Bytes{}, false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sDiskSpaceData space{};
        EXPECT_EQ(DecodeDiskSpace(cases[i].payload.data(), cases[i].payload.size(), space), cases[i].decoded)
            << i;
    }
    sDiskSpaceData space{};
    const Bytes good = StorageDescription({"SN", "b", "c", "Total 1000", "Used 400", "Free 600"});
    ASSERT_TRUE(DecodeDiskSpace(good.data(), good.size(), space));
    EXPECT_EQ(space.totalDiskSpace, 1000);
    EXPECT_EQ(space.usedDiskSpace, 400);
    EXPECT_EQ(space.freeDiskSpace, 600);
    // Texts that run past the data.
    Bytes cut = good;
    cut.resize(cut.size() - 3);
    EXPECT_THROW(DecodeDiskSpace(cut.data(), cut.size(), space), std::runtime_error);
}

// Versions.dat as the recording procedure leaves it.
VersionRecord Uploaded(std::uint16_t type, const std::string& fileID, const std::string& sku = "SKU")
{
    // The sku default, "desc" and "1.0" match the texts that `record` below passes to
    // RecordInList, so the byte comparisons differ only by type and FileID.
    VersionRecord r;
    r.type = type;
    r.fileID = fileID;
    r.sku = sku;
    r.description = "desc";
    r.version = "1.0";
    return r;
}

TEST(VersionsFile, RecordingReplacesByTypeAndFandecksByFileID)
{
    auto record = [](const Bytes& current, std::uint16_t type, const std::string& fileID) {
        return RecordInList(VersionHelper(current), type, fileID, "SKU", "desc", "1.0").bytes();
    };
    // No file: exactly the one record.
    EXPECT_EQ(record({}, 2, "fw"), VersionsFile({Uploaded(2, "fw")}));
    // Firmware twice: one, the newer, at the end; others keep their order.
    const Bytes three = VersionsFile({Uploaded(2, "fw-old"), Uploaded(6, "img"), Uploaded(10, "snd")});
    // Type 2 is replaced: "fw-old" is dropped and "fw-new" is appended after the records that
    // stay.
    EXPECT_EQ(record(three, 2, "fw-new"),
              VersionsFile({Uploaded(6, "img"), Uploaded(10, "snd"), Uploaded(2, "fw-new")}));
    // Fandecks: one record per FileID.
    const Bytes decks = VersionsFile({Uploaded(7, "D1"), Uploaded(7, "D2")});
    EXPECT_EQ(record(decks, 7, "D3"),
              VersionsFile({Uploaded(7, "D1"), Uploaded(7, "D2"), Uploaded(7, "D3")}));
    // A fandeck with an existing FileID is replaced too and moves to the end: D1 ends up after D2.
    EXPECT_EQ(record(decks, 7, "D1"), VersionsFile({Uploaded(7, "D2"), Uploaded(7, "D1")}));
}

TEST(VersionsFile, DamagedFilesEndTheWalkAndLongTextsAreCut)
{
    // An entry whose count runs past the end: earlier records kept.
    Bytes damaged = VersionsFile({Uploaded(6, "img")});
    // The entry count of 5000 runs past the 10 bytes that follow, so the walk stops there. "img"
    // is kept, the 10 bytes are dropped, and "fw" is appended.
    PutLe32(damaged, 5000);
    damaged.insert(damaged.end(), 10, 0x11);
    EXPECT_EQ(RecordInList(VersionHelper(damaged), 2, "fw", "SKU", "desc", "1.0").bytes(),
              VersionsFile({Uploaded(6, "img"), Uploaded(2, "fw")}));

    // A fandeck record whose FileID count runs past its record.
    Bytes badText;
    Bytes inner;
    PutLe16(inner, 7);
    // The entry fits in the list, but its FileID count of 400 has only two bytes behind it. The
    // result keeps neither this record nor the valid "img" entry after it, only the new "D".
    PutLe16(inner, 400);
    inner.insert(inner.end(), {'a', 'b'});
    PutLe32(badText, static_cast<std::uint32_t>(inner.size()));
    badText.insert(badText.end(), inner.begin(), inner.end());
    const Bytes after = VersionsFile({Uploaded(6, "img")});
    badText.insert(badText.end(), after.begin(), after.end());
    EXPECT_EQ(RecordInList(VersionHelper(badText), 7, "D", "SKU", "desc", "1.0").bytes(),
              VersionsFile({Uploaded(7, "D")}));

    // A 300-byte text read into a 260-byte field.
    VersionRecord longRecord = Uploaded(7, std::string(300, 'f'));
    VersionHelper file(VersionsFile({longRecord}));
    VersionHelper entry;
    // The 300-byte FileID is read into the 260-byte field, cut to 259 bytes and terminated.
    file.getVersion(entry);
    std::uint16_t type = 0;
    ASSERT_TRUE(entry.getShort(type));
    char field[TW_TextFieldSize];
    ASSERT_TRUE(entry.getStrP(field));
    EXPECT_EQ(std::string(field), std::string(259, 'f'));
    ASSERT_TRUE(entry.getStrP(field));
    EXPECT_STREQ(field, "");

    // At the end of the list: empty record, position unchanged.
    VersionHelper end(VersionsFile({Uploaded(2, "fw")}));
    end.getVersion(entry);
    const auto position = end.position();
    end.getVersion(entry);
    EXPECT_TRUE(entry.empty());
    // The empty record does not move the position.
    EXPECT_EQ(end.position(), position);

    // Counted texts: length modulo 65536.
    VersionHelper counted;
    // 65539 is 3 modulo 65536, so the count written is 3 and only 3 of the text's bytes follow it:
    // 5 bytes in all.
    const std::string huge(65536 + 3, 'h');
    counted.addStrP(huge.c_str());
    EXPECT_EQ(counted.bytes().size(), 2u + 3u);
}

TEST(BufferSizeAnswer, PiecesAndRefusals)
{
    std::size_t write = 0, read = 0;
    // 0xFFEC is 65516, so the read piece is 65536 and the write piece is 65496.
    ASSERT_TRUE(ParseBufferSize("0000FFEC", write, read));
    EXPECT_EQ(read, 65536u);
    EXPECT_EQ(write, 65496u);
    // 0x14 is 20, which leaves a write piece of 0. 0x100000 plus 20 is more than 1 MiB. The
    // eighteen-digit value overflows.
    for (const char* bad : {"", "xyz", "00000014", "-10", "00100000", "FFFFFFFFFFFFFFFFFF"})
        EXPECT_FALSE(ParseBufferSize(bad, write, read)) << bad;
    // 0x15 is 21, the smallest answer accepted, and it gives a write piece of 1.
    EXPECT_TRUE(ParseBufferSize("00000015", write, read));
    EXPECT_EQ(write, 1u);
}

} // namespace
} // namespace tarnwick_test
