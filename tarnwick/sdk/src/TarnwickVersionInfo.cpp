// TW_GetVersionInfo: Versions.dat reconciled with the device (its built-in
// components, its boot-loader and firmware versions, its fandeck list) and
// reported as file records; without a count, the clean-up of stale records.

#include "DeviceFileBackup.h"
#include "FandeckList.h"
#include "InterfaceCall.h"
#include "TarnwickInternal.h"
#include "VersionHelper.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <vector>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

namespace {

constexpr std::uint16_t kFandeckType = 7;
constexpr std::uint32_t kBuiltInLength = 0xFFFFFFFF;
constexpr std::size_t kDescriptionEnding = 4; // ".fdk" of the file name

struct Component
{
    std::uint16_t type;
    const char* fileName;
    const char* description;
    const char* versionKey; // null: no version text
};

// In the order in which missing components are added.
const Component kComponents[] = {
    {1, "Bootloader.bin", "Bootloader", "BootloaderVersion"},
    {2, "Firmware.bin", "Firmware", "FirmwareVersion"},
    {6, "Welcome.bmp", "Welcome", nullptr},
    {12, "Wallpaper.bmp", "Wallpaper", nullptr},
    {13, "StartSound.wav", "StartSound", nullptr},
    {14, "EndSound.wav", "EndSound", nullptr},
    {19, "DeviceConfig.dat", "DeviceConfig", nullptr},
    {15, "Multicolor.wav", "Multicolor", nullptr},
    {20, "InvMatrix_complete.dat", "InversionMatrix", nullptr},
};

const Component* ComponentOf(std::uint32_t type)
{
    for (const Component& component : kComponents)
        if (component.type == type)
            return &component;
    return nullptr;
}

// The device's own version text of a component; false when it has none or
// cannot say.
bool DeviceVersion(TW_deviceHandleType handle, const Component& component, std::string& version)
{
    if (component.versionKey == nullptr) {
        version.clear();
        return true;
    }
    std::fill(sInfo.begin(), sInfo.end(), 0);
    if (GetInfoInto("TW_GetInfo", handle, component.versionKey, sInfo.data(), sInfo.size()) != 0)
        return false;
    version = reinterpret_cast<const char*>(sInfo.data());
    return true;
}

void SetField(char (&field)[TW_TextFieldSize], const std::string& text)
{
    CopyAnswer(text, field, TW_TextFieldSize);
}

// Reads Versions.dat into Versions(); no file is an empty one (34 kept in `read`).
TW_ResultType ReadVersions(TW_ResultType& read)
{
    read = readVersionFromDevice();
    if (read == 34) {
        Versions().bytes().clear();
        return 0;
    }
    return read;
}

// The fandeck records of the device's list; false when it cannot be read.
bool FandeckRecords(TW_deviceHandleType handle, const std::map<std::string, std::string>& descriptions,
                    VersionHelper& list)
{
    unsigned count = 0;
    if (TW_GetFandeckVersion(handle, &count, nullptr) != 0)
        return false;
    std::vector<sFandeckVersion> entries(count);
    if (count > 0 && TW_GetFandeckVersion(handle, &count, entries.data()) != 0)
        return false;
    for (unsigned i = 0; i < count; ++i) {
        const sFandeckVersion& entry = entries[i];
        sFileMetaData record{};
        record.fileType = kFandeckType;
        SetField(record.FileID, entry.FileID);
        SetField(record.deviceFileName, entry.deviceFileName);
        SetField(record.SKU, entry.SKU);
        const auto remembered = descriptions.find(entry.FileID);
        const std::string fileName = entry.fileName;
        // A name too short to have an ending is its own description.
        SetField(record.Description, remembered != descriptions.end() ? remembered->second
                                     : fileName.size() < kDescriptionEnding
                                         ? fileName
                                         : fileName.substr(0, fileName.size() - kDescriptionEnding));
        SetField(record.VersionString, entry.version);
        record.byteLength = static_cast<std::uint32_t>(entry.byteLength);
        SetField(record.fileURL, fileName);
        list.addVersion(FileRecord(record));
    }
    return true;
}

// The list that describes the device now.
VersionHelper Reconciled(TW_deviceHandleType handle, const VersionHelper& current)
{
    VersionHelper list;
    std::set<std::uint32_t> seen;
    std::map<std::string, std::string> descriptions;
    std::vector<VersionHelper> oldFandecks;
    for (const VersionHelper& entry : VersionEntries(current)) {
        sFileMetaData record{};
        if (!ReadFileRecord(entry, record)) {
            list.addVersion(entry); // not understood: carried over as it is
            continue;
        }
        const Component* component = ComponentOf(record.fileType);
        if (record.fileType == kFandeckType) {
            descriptions.emplace(record.FileID, record.Description);
            oldFandecks.push_back(entry);
        } else if (component != nullptr) {
            std::string version;
            if (component->versionKey != nullptr && !DeviceVersion(handle, *component, version))
                continue;
            SetField(record.deviceFileName, component->fileName);
            SetField(record.fileURL, component->fileName);
            if (component->versionKey != nullptr)
                SetField(record.VersionString, version);
            list.addVersion(FileRecord(record));
            seen.insert(component->type);
        } else {
            list.addVersion(entry);
        }
    }
    for (const Component& component : kComponents) {
        std::string version;
        if (seen.count(component.type) != 0 || !DeviceVersion(handle, component, version))
            continue;
        sFileMetaData record{};
        record.fileType = component.type;
        SetField(record.deviceFileName, component.fileName);
        SetField(record.Description, component.description);
        SetField(record.VersionString, version);
        record.byteLength = kBuiltInLength;
        SetField(record.fileURL, component.fileName);
        list.addVersion(FileRecord(record));
    }
    // A list that cannot be read now costs no client its fandeck records.
    if (!FandeckRecords(handle, descriptions, list))
        for (const VersionHelper& entry : oldFandecks)
            list.addVersion(entry);
    return list;
}

// Records of the boot loader and firmware stay only while they name the
// version on the device; fandeck records go (the device's list is the truth).
VersionHelper CleanedUp(TW_deviceHandleType handle, const VersionHelper& current)
{
    VersionHelper list;
    for (const VersionHelper& entry : VersionEntries(current)) {
        sFileMetaData record{};
        if (!ReadFileRecord(entry, record)) {
            list.addVersion(entry);
            continue;
        }
        if (record.fileType == kFandeckType)
            continue;
        const Component* component = ComponentOf(record.fileType);
        if (component != nullptr && component->versionKey != nullptr) {
            std::string version;
            if (!DeviceVersion(handle, *component, version) || version != record.VersionString)
                continue;
        }
        list.addVersion(entry);
    }
    return list;
}

} // namespace

extern "C" TW_ResultType TW_GetVersionInfo(unsigned int handle, int* count, sFileMetaData* records)
{
    InterfaceCall call("TW_GetVersionInfo");
    call.Declare("handle", &handle);
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        TW_ResultType read = 0;
        TW_ResultType step = ReadVersions(read);
        if (step != 0)
            return step;
        const VersionHelper current = Versions();
        const VersionHelper list =
            count == nullptr ? CleanedUp(handle, current) : Reconciled(handle, current);
        // The device's storage is written only when something changed.
        bool stored = true;
        if (list.bytes() != current.bytes()) {
            step = writeVersionToDevice(list);
            if (step != 0) {
                // A device too full to take the reconciled list keeps the one it had, and
                // is listed all the same: the list is what the device holds now. One that
                // keeps neither is never listed as if it did.
                if (!putVersionsBack(current, read != 34))
                    return SayMayBeDamaged(TW_ResultFileListMayBeDamaged, "the file list Versions.dat");
                if (count == nullptr)
                    return step;
                stored = false;
                read = 0;
            }
        }
        if (count == nullptr)
            return 0;
        if (stored) {
            step = ReadVersions(read);
            if (step != 0)
                return step;
        }
        const std::vector<VersionHelper> entries = VersionEntries(stored ? Versions() : list);
        if (records == nullptr) {
            *count = static_cast<int>(entries.size());
            return read;
        }
        // The count passed in is the array's capacity.
        const std::size_t capacity = static_cast<std::size_t>(std::max(*count, 0));
        int written = 0;
        for (const VersionHelper& entry : entries) {
            if (static_cast<std::size_t>(written) >= capacity)
                break;
            sFileMetaData& record = records[written];
            record = sFileMetaData{};
            if (!ReadFileRecord(entry, record))
                break;
            ++written;
        }
        *count = written;
        return read;
    });
}
