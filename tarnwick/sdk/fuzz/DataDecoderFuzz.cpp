// Arbitrary device payloads for every decoder of the data functions, and
// arbitrary Versions.dat content for the walker and the recording procedure.
// The first byte chooses the decoder; the rest is the payload.

#include "../src/DeviceDataDecoders.h"
#include "../src/VersionHelper.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t choice = data[0];
    // An exact-size copy, so that the sanitizer sees any read past the data.
    const std::vector<std::uint8_t> payload(data + 1, data + size);
    const std::uint8_t* bytes = payload.empty() ? nullptr : payload.data();
    try {
        unsigned written = 0;
        switch (choice % 9) {
        case 0: {
            std::vector<sMultiColorData> entries(8);
            DecodeMultiColorList(bytes, payload.size(), entries.data(), 8, written);
            break;
        }
        case 1: {
            std::vector<sLanguageData> entries(8);
            DecodeLanguageList(bytes, payload.size(), entries.data(), 8, written);
            break;
        }
        case 2: {
            auto record = std::make_unique<sRecordData>();
            DecodeRecord(bytes, payload.size(), *record);
            break;
        }
        case 3: {
            sDiskSpaceData space{};
            DecodeDiskSpace(bytes, payload.size(), space);
            break;
        }
        case 4: {
            sClockData clock{};
            DecodeClock(bytes, payload.size(), clock);
            sDeltaEData deltaE{};
            DecodeDeltaE(bytes, payload.size(), deltaE);
            sBatteryData battery{};
            DecodeBattery(bytes, payload.size(), battery);
            break;
        }
        case 5: {
            // Walk Versions.dat as TW_GetVersionInfo does: every field of every record.
            VersionHelper file(payload);
            VersionHelper record;
            for (file.getVersion(record); !record.empty(); file.getVersion(record)) {
                std::uint16_t type = 0;
                char text[TW_TextFieldSize];
                std::int64_t length = 0;
                if (!record.getShort(type))
                    break;
                bool whole = true;
                for (int i = 0; i < 5 && whole; ++i)
                    whole = record.getStrP(text);
                whole = whole && record.getLong(length) && record.getStrP(text);
                if (!whole)
                    break;
            }
            break;
        }
        case 6:
        case 7: {
            const std::uint16_t type = choice % 2 == 0 ? 7 : 2;
            const VersionHelper list = RecordInList(VersionHelper(payload), type, "ID", "SKU", "D", "V");
            // The result walks cleanly again.
            (void)RecordInList(list, type, "ID", "SKU", "D", "V");
            break;
        }
        default: {
            std::size_t write = 0, read = 0;
            ParseBufferSize(std::string(payload.begin(), payload.end()), write, read);
            break;
        }
        }
    } catch (const std::exception&) {
        // Refused payloads end in an exception the frame turns into a result.
    }
    return 0;
}
