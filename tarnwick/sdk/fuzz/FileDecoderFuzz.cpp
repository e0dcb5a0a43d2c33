// Arbitrary device answers and client names for what the file and fandeck
// functions decode: the device's fandeck list, its "GetBufferSize" answer,
// Versions.dat walked and rebuilt as TW_GetVersionInfo does, and the names
// clients hand over. The first byte chooses; the rest is the input.

#include "../src/DeviceFileNames.h"
#include "../src/FandeckList.h"
#include "../src/VersionHelper.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

namespace {

void Terminated(const char (&field)[TW_TextFieldSize])
{
    if (::strnlen(field, TW_TextFieldSize) == TW_TextFieldSize)
        __builtin_trap();
}

bool SameRecord(const sFileMetaData& a, const sFileMetaData& b)
{
    const char* const left[] = {a.FileID, a.deviceFileName, a.SKU, a.Description, a.VersionString, a.fileURL};
    const char* const right[] = {b.FileID,      b.deviceFileName, b.SKU,
                                 b.Description, b.VersionString,  b.fileURL};
    for (int i = 0; i < 6; ++i)
        if (std::strcmp(left[i], right[i]) != 0)
            return false;
    return a.fileType == b.fileType && a.byteLength == b.byteLength;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::uint8_t choice = data[0];
    // An exact-size copy, so that the sanitizer sees any read past the data.
    const std::vector<std::uint8_t> payload(data + 1, data + size);
    const std::uint8_t* bytes = payload.empty() ? nullptr : payload.data();
    const std::string text(payload.begin(), payload.end());
    try {
        switch (choice % 4) {
        case 0: {
            // As many entries as the list claims, and a small capacity.
            for (const unsigned limit : {0xFFFFu, 2u})
                WalkFandeckList(bytes, payload.size(), limit,
                                [](unsigned, const sFandeckVersion& entry, std::uint8_t) {
                                    Terminated(entry.deviceFileName);
                                    Terminated(entry.FileID);
                                    Terminated(entry.fileName);
                                });
            break;
        }
        case 1: {
            std::size_t write = 0, read = 0;
            if (ParseBufferSize(text, write, read) && (write == 0 || read > 1024 * 1024))
                __builtin_trap();
            break;
        }
        case 2: {
            // Every record read, rebuilt, and read again the same (as texts:
            // a counted text may hold a zero byte, which ends it as a field).
            for (const VersionHelper& entry : VersionEntries(VersionHelper(payload))) {
                sFileMetaData record{};
                if (!ReadFileRecord(entry, record))
                    continue;
                sFileMetaData again{};
                if (!ReadFileRecord(FileRecord(record), again) || !SameRecord(record, again))
                    __builtin_trap();
            }
            break;
        }
        default: {
            const TW_FileType type = ClassifyFileName(text);
            if (IsPlainDeviceName(text) && (text.find('/') != std::string::npos || text.size() > 255))
                __builtin_trap();
            (void)type;
            (void)FandeckNameProblem(text);
            break;
        }
        }
    } catch (const std::exception&) {
        // Refused answers end in an exception the frame turns into a result.
    }
    return 0;
}
