/*
 * Classifies and vets device file names. HasEnding compares a name's last three bytes, with ASCII
 * letters upper-cased, against the ending table, and a whole fixed-name match then overrides that
 * type. IsPlainDeviceName and FandeckNameProblem both reject separators and control bytes; the
 * latter also gives a message.
 */
#include "DeviceFileNames.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {

constexpr std::size_t kEndingLength = 3;
constexpr std::size_t kLongestName = 255;

// Matched whole and case-sensitively after the endings, so "StartSound.wav" gets
// eFileTypeStartSound rather than eFileTypeSound.
const std::pair<const char*, TW_FileType> kFixedNames[] = {
    {"Bootloader.bin", eFileTypeBootloader},       {"Firmware.bin", eFileTypeFirmware},
    {"Welcome.bmp", eFileTypeWelcomeScreen},       {"Wallpaper.bmp", eFileTypeMeasurementScreen},
    {"StartSound.wav", eFileTypeStartSound},       {"EndSound.wav", eFileTypeEndSound},
    {"Multicolor.wav", eFileTypeMulticolorSound},  {"SyncMode.bmp", eFileTypeSyncImage},
    {"DeviceConfig.dat", eFileTypeDeviceSettings}, {"InvMatrix_complete.dat", eFileTypeInversionMatrix},
};

// These endings must be upper case, since HasEnding upper-cases only the name's side.
const std::pair<const char*, TW_FileType> kEndings[] = {
    {"CSV", eFileTypeCSVFile},
    {"CXF", eFileTypeFandeck},
    {"WAV", eFileTypeSound},
    {"FDK", eFileTypeBinaryFandeck},
};

bool IsControl(unsigned char c)
{
    // Bytes below 0x20, and DEL.
    return c < 0x20 || c == 0x7F;
}

} // namespace

bool HasEnding(const std::string& name, const char* ending)
{
    if (name.size() < kEndingLength)
        return false;
    for (std::size_t i = 0; i < kEndingLength; ++i) {
        // For "data.csv" (size 8), i covers positions 5 to 7, "csv", which compares as "CSV".
        const unsigned char c = static_cast<unsigned char>(name[name.size() - kEndingLength + i]);
        // Only ASCII letters change case: bytes of other characters stay as they are.
        const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
        if (upper != ending[i])
            return false;
    }
    return true;
}

TW_FileType ClassifyFileName(const std::string& name)
{
    TW_FileType type = eFileTypeUnknown;
    for (const auto& [ending, endingType] : kEndings)
        if (HasEnding(name, ending))
            type = endingType;
    for (const auto& [fixed, fixedType] : kFixedNames)
        if (name == fixed)
            type = fixedType;
    return type;
}

bool IsPlainDeviceName(const std::string& name)
{
    if (name.size() < kEndingLength || name.size() > kLongestName || name == "." || name == "..")
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        return c == '/' || c == '\\' || IsControl(static_cast<unsigned char>(c));
    });
}

std::string FandeckNameProblem(const std::string& name)
{
    // There is no lower bound: an empty name gives an empty string. The length check comes first,
    // so an over-long name that also has a slash gets the length message.
    if (name.size() > kLongestName)
        return "xFandeck must not exceed 255 bytes";
    for (const char c : name)
        if (c == '/' || c == '\\' || IsControl(static_cast<unsigned char>(c)))
            return "xFandeck must be a plain name without '/', '\\' or control characters";
    return std::string();
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
