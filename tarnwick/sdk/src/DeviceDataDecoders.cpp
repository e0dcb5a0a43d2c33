/*
 * Turns device reply payloads into the interface's records. Each function builds its own
 * PayloadReader over the bytes and reads fields in wire order. The list decoders read a count,
 * return it even when no array is given, and fill at most capacity entries. They switch the reader
 * to strict mode per entry, so an entry that runs past the data raises with its label while
 * written still counts the whole entries before it. DecodeRecord reads without strict mode and
 * converts its stamp through calcJulianDate. DecodeDiskSpace reports a bad reply through its
 * return value, using ParseWordAndNumber.
 */
#include "DeviceDataDecoders.h"

#include "PayloadReader.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// Integer calendar-to-day-number arithmetic plus the time of day as a fraction; for 2000-01-01
// 12:00:00, a = 1, y = 6799, m = 10 and day = 2451545, so the result is 2451545.0.
double calcJulianDate(sDateTime date)
{
    // A negative year is moved up by one before the arithmetic.
    const std::int64_t year = date.year + (date.year < 0 ? 1 : 0);
    // a is 1 for January and February and 0 otherwise, so the year runs from March (m = 0) and
    // those two months become m = 10 and 11 of year y - 1.
    const std::int64_t a = (14 - date.month) / 12;
    const std::int64_t y = year + 4800 - a;
    const std::int64_t m = date.month + 12 * a - 3;
    const std::int64_t day = date.day + (153 * m + 2) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 32045;
    // The hour counts from noon: at midnight the fraction is -0.5, so the day number changes at
    // midday.
    return ((date.minute / 1440.0 + (date.hour - 12) / 24.0) + date.second / 86400.0) +
           static_cast<double>(day);
}

unsigned DecodeMultiColorList(const std::uint8_t* data, std::size_t size, sMultiColorData* entries,
                              unsigned capacity, unsigned& written)
{
    written = 0;
    PayloadReader reader(data, size);
    // These two bytes are passed over before the count, which is returned even when capacity cuts
    // the loop short.
    reader.skip(2);
    const unsigned count = reader.u16();
    // With no array the call only reports the count, so a caller can size one; written stays 0.
    if (entries == nullptr)
        return count;
    std::vector<std::uint16_t> units;
    for (unsigned i = 0; i < count && i < capacity; ++i) {
        // From here on an overrun raises, labelled with this entry's index.
        reader.SetStrict("Multi-colour entry " + std::to_string(i));
        sMultiColorData& entry = entries[i];
        reader.bytes(entry.colorBytes, sizeof(entry.colorBytes));
        reader.getUtf16Line(units);
        CopyTextField(Utf16ToUtf8(units), entry.deviceFileID);
        reader.getUtf16Line(units);
        CopyTextField(Utf16ToUtf8(units), entry.colorID);
        // Read and converted, not kept: an invalid one still fails the call.
        for (int dropped = 0; dropped < 3; ++dropped) {
            reader.getUtf16Line(units);
            (void)Utf16ToUtf8(units);
        }
        entry.tailByte = reader.u8();
        // Set only after the entry's last field, so after a throw written counts completed entries
        // only.
        written = i + 1;
    }
    return count;
}

unsigned DecodeLanguageList(const std::uint8_t* data, std::size_t size, sLanguageData* entries,
                            unsigned capacity, unsigned& written)
{
    written = 0;
    PayloadReader reader(data, size);
    const unsigned count = reader.u16();
    if (entries == nullptr)
        return count;
    std::vector<std::uint16_t> units;
    for (unsigned i = 0; i < count && i < capacity; ++i) {
        reader.SetStrict("Language entry " + std::to_string(i));
        sLanguageData& entry = entries[i];
        entry.languageNumber = reader.u16();
        reader.getUtf16Line(units);
        CopyTextField(Utf16ToUtf8(units), entry.name);
        written = i + 1;
    }
    return count;
}

void DecodeRecord(const std::uint8_t* data, std::size_t size, sRecordData& record)
{
    PayloadReader reader(data, size);
    // No strict mode here, so a short payload gives zeros and empty texts instead of raising.
    record.recordNumber = reader.u16();
    sDateTime date{};
    date.year = reader.u16();
    date.month = reader.u8();
    date.day = reader.u8();
    date.hour = reader.u8();
    date.minute = reader.u8();
    date.second = reader.u8();
    record.julianDate = calcJulianDate(date);
    reader.bytes(record.rgbA, sizeof(record.rgbA));
    reader.bytes(record.rgbD65, sizeof(record.rgbD65));
    std::vector<std::uint16_t> units;
    // Texts 1, 2 and 10 are kept; 3 to 5 are converted but dropped, so an invalid one still fails
    // the call.
    for (int text = 1; text <= 10; ++text) {
        reader.getUtf16Line(units);
        if (text == 1)
            CopyTextField(Utf16ToUtf8(units), record.deviceFileID);
        else if (text == 2)
            CopyTextField(Utf16ToUtf8(units), record.colorID);
        else if (text <= 5)
            (void)Utf16ToUtf8(units);
        else if (text == 10)
            CopyTextField(Utf16ToUtf8(units), record.textTag);
        // The 6th to 9th are read past unconverted.
    }
    // An empty name stays empty and gets no extension.
    std::string audio = reader.getString();
    // Cut first, so that the extension always fits the 260-byte field.
    if (!audio.empty())
        audio = CutText(audio, sizeof(record.audioFileName) - 1 - 4) + ".wav";
    CopyTextField(audio, record.audioFileName);
    record.tailByte = reader.u8();
    reader.bytes(record.image, sizeof(record.image));
}

namespace {

// "<word> <decimal>": the number, or false when the text is not of that form
// or the number leaves the signed 32-bit range.
bool ParseWordAndNumber(const std::string& text, std::int64_t& number)
{
    // The word ends at the first whitespace. Whitespace at position 0 means there is no word, and
    // no whitespace means there is no number; both fail. For "Total 1024", wordEnd is 5 and
    // strtoll skips the space to give 1024.
    const std::size_t wordEnd = text.find_first_of(" \t\n\v\f\r");
    if (wordEnd == 0 || wordEnd == std::string::npos)
        return false;
    const char* start = text.c_str() + wordEnd;
    char* end = nullptr;
    // Cleared so that an earlier range error is not read as this parse's.
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    if (end == start || errno != 0 || value < INT32_MIN || value > INT32_MAX)
        return false;
    number = value;
    return true;
}

} // namespace

bool DecodeDiskSpace(const std::uint8_t* data, std::size_t size, sDiskSpaceData& space)
{
    PayloadReader reader(data, size);
    // The first u32 must be 6; otherwise nothing more is read and space is left untouched.
    if (reader.u32() != 6)
        return false;
    reader.SetStrict("Storage description");
    for (int skipped = 0; skipped < 3; ++skipped)
        (void)reader.getString();
    std::int64_t figures[3] = {0, 0, 0};
    for (auto& figure : figures)
        if (!ParseWordAndNumber(reader.getString(), figure))
            return false;
    space.totalDiskSpace = figures[0];
    space.usedDiskSpace = figures[1];
    space.freeDiskSpace = figures[2];
    return true;
}

void DecodeClock(const std::uint8_t* data, std::size_t size, sClockData& clock)
{
    PayloadReader reader(data, size);
    clock.year = reader.u16();
    clock.month = reader.u8();
    clock.day = reader.u8();
    clock.hour = reader.u8();
    clock.minute = reader.u8();
    clock.second = reader.u8();
}

void DecodeDeltaE(const std::uint8_t* data, std::size_t size, sDeltaEData& settings)
{
    PayloadReader reader(data, size);
    settings.matchPerformanceTolerance = reader.f32();
    settings.priorityFandeckOffset = reader.f32();
    settings.deWeightFactorL = reader.f32();
    settings.deWeightFactorC = reader.f32();
    settings.deWeightFactorH = reader.f32();
}

void DecodeBattery(const std::uint8_t* data, std::size_t size, sBatteryData& battery)
{
    PayloadReader reader(data, size);
    battery.leadByte = reader.u8();
    battery.value = reader.u32();
    battery.trailByte = reader.u8();
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
