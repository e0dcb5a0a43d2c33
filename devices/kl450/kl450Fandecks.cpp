// Fandeck commands and the file list: what the device holds, as the SDK's version
// records describe it.

#include "kl450.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"

#include <cstring>
#include <new>
#include <vector>

using namespace QuenraDevice;

namespace {

// Copies a fixed-size SDK text field that may fill its whole array with no terminator: strnlen
// stops at `size`, so a full 4-byte field "ABCD" gives "ABCD" and never reads past the array.
std::string Field(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

// Hands the SDK a writable pointer into `text`, which must stay alive and unchanged for the call.
// The caller's string has to be non-const because the SDK takes unsigned char* without const.
unsigned char* Bytes(std::string& text)
{
    return reinterpret_cast<unsigned char*>(text.data());
}

// The first blank-separated token that reads as a number other than 0 ("1.2.3 beta"
// gives "1.2.3", "Version 2.0" gives "2.0"); "" when there is none.
std::string VersionToken(const std::string& text)
{
    std::size_t start = 0;
    for (;;) {
        const std::size_t blank = text.find(' ', start);
        const std::string token =
            text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        double value = 0;
        if (ParseDouble(token, value) && value != 0)
            return token;
        if (blank == std::string::npos)
            return "";
        start = blank + 1;
    }
}

// Stores `value` under `key` as a string object and then releases its own reference to it. If the
// string cannot be created, the key is left out of the dictionary.
void SetText(QNDictionaryRef dictionary, const char* key, const std::string& value)
{
    QNStringRef text = QNStringCreateWithCString(value.c_str());
    if (text)
        QNDictionarySetObjectForKey(dictionary, text, QNConstStringCreateWithCString(key));
    QNRelease(text);
}

} // namespace

// Uses two SDK calls: the first, with no array, asks for the count, and the second fills a vector
// of that size. Returns false only when the vector cannot be allocated. An SDK failure still
// returns true with `result` nonzero and `records` untouched or emptied, so callers must check
// both. For example, if the first call reports 5 and the second reports 7, five records are kept;
// if the second reports 3, three are kept; if it fails, none are kept.
bool kl450::readVersionRecords(std::vector<sFileMetaData>& records, TW_ResultType& result)
{
    int count = 0;
    result = TW_GetVersionInfo(mDeviceHandle, &count, nullptr);
    logIfError("TW_GetVersionInfo", result);
    if (result != 0)
        return true;
    try {
        records.assign(count > 0 ? static_cast<std::size_t>(count) : 0, sFileMetaData{});
    } catch (const std::bad_alloc&) {
        return false;
    }
    // With no records the second call is skipped, and `result` keeps the 0 from the first call.
    if (records.empty())
        return true;
    // The first count is the array's capacity: a list that grew meanwhile is cut there.
    result = TW_GetVersionInfo(mDeviceHandle, &count, records.data());
    logIfError("TW_GetVersionInfo", result);
    // A failed second call or a negative count leaves the list empty rather than holding zeroed
    // records.
    records.resize(result == 0 && count >= 0
                       ? std::min<std::size_t>(static_cast<std::size_t>(count), records.size())
                       : 0);
    return true;
}

bool kl450::getFilesCommand(const Command&, MutableResponse& response)
{
    std::vector<sFileMetaData> records;
    TW_ResultType result = 0;
    if (!readVersionRecords(records, result))
        return false;
    if (result != 0) {
        response.setCode(sdkError2Error(result));
        return true;
    }
    QNArrayRef list = QNArrayCreate();
    for (const sFileMetaData& record : records) {
        // These types are left out of the listing; every other type, including ones `_typeString`
        // calls "Unknown", is listed.
        switch (record.fileType) {
        case eFileTypeDataFile:
        case eFileTypePreview:
        case eFileTypeSound:
        case eFileTypeBinaryFandeck:
        case eFileTypeSyncImage:
            continue;
        default:
            break;
        }
        QNDictionaryRef entry = QNDictionaryCreate();
        const std::pair<const char*, std::string> texts[] = {
            {"SKU", Field(record.SKU, sizeof(record.SKU))},
            {"DeviceFileID", Field(record.deviceFileName, sizeof(record.deviceFileName))},
            {"Description", Field(record.Description, sizeof(record.Description))},
        };
        // Empty texts are left out of the entry rather than stored as "".
        for (const auto& [key, value] : texts)
            if (!value.empty())
                SetText(entry, key, value);
        const std::string version = Field(record.VersionString, sizeof(record.VersionString));
        if (!version.empty())
            SetText(entry, "VersionString", VersionToken(version));
        const std::string fileId = Field(record.FileID, sizeof(record.FileID));
        if (!fileId.empty())
            SetText(entry, "FileID", fileId);
        const std::string url = Field(record.fileURL, sizeof(record.fileURL));
        if (!url.empty())
            SetText(entry, "FileURL", url);
        SetText(entry, "FileType", _typeString(static_cast<TW_FileType>(record.fileType)));
        // The low 32 bits as a signed number: clients read it as a 32-bit length.
        SetText(entry, "ByteLength",
                FormatInteger(static_cast<std::int32_t>(static_cast<std::uint32_t>(record.byteLength))));
        QNArrayAppendValue(list, entry);
        QNRelease(entry);
    }
    // If encoding fails, the response still reports success but carries no data.
    if (QNDataRef encoded = QNCoderCopyEncodedDataWithRootObject(list))
        response.setData(Data(encoded));
    QNRelease(list);
    response.setCode(0);
    return true;
}

// Shared by the enable and disable commands: the only difference is the flag passed to
// `TW_EnableFandeck`.
bool kl450::enableFandeck(const Command& command, MutableResponse& response, bool enable)
{
    std::string name = command.argumentForKey("DeviceFileID");
    QNLogInfo(enable ? "EnableFandeck, DeviceFileID=%s\n" : "DisableFandeck, DeviceFileID=%s\n",
              name.c_str());
    // An empty name goes to the SDK, which answers it.
    if (!name.empty() && !acceptableName(name, 13, response))
        return true;
    response.setCode(sdkStep("TW_EnableFandeck", TW_EnableFandeck(mDeviceHandle, Bytes(name), enable)));
    return true;
}

bool kl450::enableFandeckCommand(const Command& command, MutableResponse& response)
{
    return enableFandeck(command, response, true);
}

bool kl450::disableFandeckCommand(const Command& command, MutableResponse& response)
{
    return enableFandeck(command, response, false);
}

bool kl450::getPreferredFandeckCommand(const Command&, MutableResponse& response)
{
    char name[1024] = {};
    const TW_ResultType result = TW_GetPreferredFandeck(mDeviceHandle, name);
    response.setCode(sdkStep("TW_GetPreferredFandeck", result));
    // On an SDK error the response carries only the code and no name.
    if (result != 0)
        return true;
    // Forces a terminator in case the SDK filled the entire buffer.
    name[sizeof(name) - 1] = 0;
    QNStringRef text = QNStringCreateWithCString(name);
    if (text) {
        if (QNDataRef encoded = QNCoderCopyEncodedDataWithRootObject(text))
            response.setData(Data(encoded));
    }
    QNRelease(text);
    return true;
}

bool kl450::setPreferredFandeckCommand(const Command& command, MutableResponse& response)
{
    std::string name = command.argumentForKey("DeviceFileID");
    QNLogInfo("SetPreferredFandeck, DeviceFileID=%s\n", name.c_str());
    // The name checks run even on an empty name, unlike in `enableFandeck`.
    if (!acceptableName(name, 13, response))
        return true;
    response.setCode(sdkStep("TW_SetPreferredFandeck", TW_SetPreferredFandeck(mDeviceHandle, Bytes(name))));
    return true;
}

bool kl450::deleteFileCommand(const Command& command, MutableResponse& response)
{
    const std::string fileId = command.argumentForKey("FileID");
    std::string name = command.argumentForKey("DeviceFileID");
    QNLogInfo("DeleteFile, FileID=%s DeviceFileID=%s\n", fileId.c_str(), name.c_str());
    if (!acceptableName(name, 13, response))
        return true;
    // Only a fandeck listed under both names: the pair must not reach one fandeck's
    // file and another's record.
    std::vector<sFileMetaData> records;
    TW_ResultType listed = 0;
    // Only an allocation failure ends the command without an answer; a listing failure is handled
    // below as "not found".
    if (!readVersionRecords(records, listed))
        return false;
    bool found = false;
    for (const sFileMetaData& record : records)
        found = found || (record.fileType == eFileTypeFandeck &&
                          Field(record.deviceFileName, sizeof(record.deviceFileName)) == name &&
                          Field(record.FileID, sizeof(record.FileID)) == fileId);
    if (listed != 0 || !found) {
        response.setCode(
            refuse(13, "No fandeck listed as \"" + name + "\" with the FileID \"" + fileId + "\""));
        return true;
    }
    // The fandeck is disabled before it is deleted. A failure to disable is only logged; the
    // delete alone decides the response code.
    logIfError("TW_EnableFandeck", TW_EnableFandeck(mDeviceHandle, Bytes(name), false));
    response.setCode(
        sdkStep("TW_DeleteFandeck", TW_DeleteFandeck(mDeviceHandle, Bytes(name), fileId.c_str())));
    return true;
}

bool kl450::hiddenCleanCommand(const Command&, MutableResponse& response)
{
    // Returns false with no answer while the device is in sync mode.
    if (mIsInSync)
        return false;
    QNLogInfo("Cleaning device...\n");
    // Every step runs; the first that fails decides the answer.
    TW_ResultType first = 0;
    // Keeps the first nonzero result: for step results 0, 5, 7 the answer is built from 5.
    auto note = [&first](TW_ResultType result) {
        if (first == 0)
            first = result;
    };
    std::vector<sFileMetaData> records;
    TW_ResultType listed = 0;
    if (!readVersionRecords(records, listed))
        return false;
    note(listed);
    // Each fandeck is disabled and then deleted, and a failure on one does not stop the rest.
    for (sFileMetaData& record : records) {
        if (record.fileType != eFileTypeFandeck)
            continue;
        std::string name = Field(record.deviceFileName, sizeof(record.deviceFileName));
        const std::string fileId = Field(record.FileID, sizeof(record.FileID));
        TW_ResultType result = TW_EnableFandeck(mDeviceHandle, Bytes(name), false);
        logIfError("TW_EnableFandeck", result);
        note(result);
        result = TW_DeleteFandeck(mDeviceHandle, Bytes(name), fileId.c_str());
        logIfError("TW_DeleteFandeck", result);
        note(result);
    }
    std::string csv = "MeasurementRecorder.csv";
    TW_ResultType result = TW_DeleteCSVFile(mDeviceHandle, Bytes(csv));
    logIfError("TW_DeleteCSVFile", result);
    note(result);
    // A last listing call with no count and no array; its result counts like any other step.
    result = TW_GetVersionInfo(mDeviceHandle, nullptr, nullptr);
    logIfError("TW_GetVersionInfo", result);
    note(result);
    response.setCode(sdkError2Error(first));
    return true;
}
