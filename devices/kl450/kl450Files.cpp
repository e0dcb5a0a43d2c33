// Device files: whole files between a data blob and the device through the SDK's
// chunked transfers, and the commands that move them (SetSyncImage, Download, Upload).

#include "kl450.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Utilities.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>
#include <vector>

#include <utf8.h>

using namespace QuenraDevice;

namespace {

// The SDK's result for an upload the instrument has no room for.
constexpr int kStorageFull = 44;

const char* DeviceFileNameFor(std::uint32_t type)
{
    switch (type) {
    case eFileTypeBootloader:
        return "Bootloader.bin";
    case eFileTypeFirmware:
        return "Firmware.bin";
    case eFileTypeWelcomeScreen:
        return "Welcome.bmp";
    case eFileTypeMeasurementScreen:
        return "Wallpaper.bmp";
    case eFileTypeStartSound:
        return "StartSound.wav";
    case eFileTypeEndSound:
        return "EndSound.wav";
    case eFileTypeMulticolorSound:
        return "Multicolor.wav";
    case eFileTypeDeviceSettings:
        return "DeviceConfig.dat";
    case eFileTypeInversionMatrix:
        return "InvMatrix_complete.dat";
    default:
        return nullptr;
    }
}

// Written through the boot loader and flashed: the device keeps no file of these names.
bool IsFlashedType(std::uint32_t type)
{
    return type == eFileTypeBootloader || type == eFileTypeFirmware || type == eFileTypeWelcomeScreen;
}

bool IsFlashedName(const std::string& name)
{
    for (const std::uint32_t type : {eFileTypeBootloader, eFileTypeFirmware, eFileTypeWelcomeScreen})
        if (name == DeviceFileNameFor(type))
            return true;
    return false;
}

const std::pair<const char*, std::uint32_t> kFileTypes[] = {
    {"Bootloader", 1}, {"Firmware", 2},           {"WelcomeScreen", 6},    {"Fandeck", 7},
    {"Fan deck", 7},   {"MeasurementScreen", 12}, {"DeviceSettings", 19},  {"StartSound", 13},
    {"EndSound", 14},  {"MulticolorSound", 15},   {"InversionMatrix", 20}, {"CSVFile", 21}};

std::uint32_t FileTypeNamed(const std::string& text)
{
    for (const auto& [name, type] : kFileTypes)
        if (text == name)
            return type;
    return 0xFFFFFFFFu;
}

// The FileType values an upload takes: those with a file on the device, or flashed.
std::string UploadableTypes()
{
    std::string text;
    for (const auto& [name, type] : kFileTypes)
        if (type == eFileTypeFandeck || DeviceFileNameFor(type) != nullptr)
            text += std::string(text.empty() ? "" : ", ") + name;
    return text;
}

// The last character boundary at or before `limit` bytes of UTF-8 `text`.
std::size_t Utf8Cut(const std::string& text, std::size_t limit)
{
    if (text.size() <= limit)
        return text.size();
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return cut;
}

// A client's text into a 260-byte field: cut to 259 bytes at a character boundary and
// always terminated (a full field would run into the next one).
void CopyField(char (&field)[TW_TextFieldSize], const std::string& text)
{
    std::memset(field, 0, sizeof(field));
    std::memcpy(field, text.data(), Utf8Cut(text, sizeof(field) - 1));
}

// A broken count of the bytes still to write: the transfer cannot go on.
void CheckBytesLeft(std::uint32_t bytesLeft, const char* function)
{
    if ((bytesLeft & 0x80000000) != 0)
        FatalAssertion("(bytesLeft & 0x80000000) == 0 && \"bytes left managed to roll over\"", __FILE__,
                       __LINE__, function);
}

} // namespace

bool kl450::acceptableName(const std::string& name, Error code, MutableResponse& response)
{
    // Checked before the SDK sees it, with the code the SDK gives the same name: the
    // answer does not depend on which layer refuses.
    std::string problem;
    if (!utf8::is_valid(name.begin(), name.end())) {
        problem = "is not valid UTF-8";
        if (code != 38)
            code = 4002;
    } else if (name.size() >= 256) {
        problem = "is 256 bytes or longer";
    } else if (name == "." || name == "..") {
        problem = "is not a file name";
    } else if (name.find_first_of("/\\") != std::string::npos) {
        problem = "holds a '/' or '\\'";
    } else {
        for (unsigned char c : name)
            if (c < 0x20 || c == 0x7F)
                problem = "holds a control character";
    }
    if (problem.empty())
        return true;
    response.setCode(refuse(code, "The name \"" + name + "\" " + problem));
    return false;
}

const char* kl450::_typeString(TW_FileType type)
{
    switch (static_cast<int>(type)) {
    case 1:
        return "Bootloader";
    case 2:
        return "Firmware";
    case 6:
        return "WelcomeScreen";
    case 7:
        return "Fandeck";
    case 8:
        return "DataFile";
    case 9:
        return "Preview";
    case 10:
        return "Sound";
    case 12:
        return "MeasurementScreen";
    case 13:
        return "StartSound";
    case 14:
        return "EndSound";
    case 15:
        return "MulticolorSound";
    case 17:
        return "BinaryFandeck";
    case 18:
        return "SyncImage";
    case 19:
        return "DeviceSettings";
    case 20:
        return "InversionMatrix";
    case 21:
        return "CSVFile";
    default:
        return "Unknown";
    }
}

TW_ResultType kl450::writeChunks(sFileObject& file, unsigned int chunkSize, const Data* data,
                                 const char* function, bool logChunks)
{
    const auto* bytes = data ? static_cast<const unsigned char*>(data->bytes()) : nullptr;
    std::uint32_t bytesLeft = data ? data->length() : 0;
    CheckBytesLeft(bytesLeft, function);
    std::uint32_t position = 0;
    TW_ResultType failed = 0;
    if (chunkSize == 0 && bytesLeft > 0)
        failed = 16; // nothing could ever be written: not a success
    while (failed == 0) {
        unsigned int n = chunkSize < bytesLeft ? chunkSize : bytesLeft;
        if (n == 0)
            break;
        const unsigned int offered = n;
        const TW_ResultType result = TW_FileWrite(&file, const_cast<unsigned char*>(bytes + position), &n);
        if (logChunks)
            logIfError("TW_FileWrite", result);
        else
            QNLogInfo("TW_FileWrite wrote %d bytes with error: %d\n", static_cast<int>(n), result);
        if (result != 0) {
            failed = result;
            break;
        }
        // A device that reports more than it was offered breaks the count.
        CheckBytesLeft(n <= offered ? 0 : 0x80000000u, function);
        position += n;
        bytesLeft -= n;
        CheckBytesLeft(bytesLeft, function);
        if (n == 0) {
            failed = 16; // a device that takes nothing would keep the loop going for ever
            break;
        }
    }
    const TW_ResultType closed = TW_FileClose(&file);
    if (logChunks)
        logIfError("TW_FileClose", closed);
    // The first failing chunk decides; the close only when every chunk went through.
    return failed != 0 ? failed : closed;
}

TW_ResultType kl450::writeFile(const sFileMetaData* record, Data* data)
{
    QNLogRuntime("%s\n", "TW_ResultType kl450::writeFile(const sFileMetaData *, QuenraDevice::Data *)");
    std::string name;
    if (record->fileType == eFileTypeFandeck)
        name = std::string(record->SKU, strnlen(record->SKU, sizeof(record->SKU))) + ".cxf";
    else if (const char* fixed = DeviceFileNameFor(record->fileType))
        name = fixed;
    else
        return 13;
    if (data && data->length() >= 0x80000000u)
        return 13; // the remaining count would not fit its 31 bits

    sFileObject file{};
    file.record = *record;
    unsigned int chunkSize = 0;
    auto* xName = reinterpret_cast<unsigned char*>(name.data());
    TW_ResultType result = TW_FileOpen(mDeviceHandle, xName, eFileModeWrite, &chunkSize, &file);
    logIfError("TW_FileOpen", result);
    // Once more, unless the first left the file other than it was: a second open would take
    // what is there now for the file to put back.
    if (result != 0 && result != TW_ResultFileMayBeDamaged) {
        result = TW_FileOpen(mDeviceHandle, xName, eFileModeWrite, &chunkSize, &file);
        logIfError("TW_FileOpen", result);
        if (result != 0)
            return result;
    }
    return writeChunks(file, chunkSize, data, "writeFile", false);
}

TW_ResultType kl450::writeSyncImageFromBuffer()
{
    QNLogRuntime("%s\n", "TW_ResultType kl450::writeSyncImageFromBuffer()");
    if (!mSyncImageData)
        return 13;
    if (mSyncImageData->length() >= 0x80000000u)
        return 13;
    sFileObject file{};
    unsigned int chunkSize = 0;
    std::string name = "SyncMode.bmp";
    const TW_ResultType opened = TW_FileOpen(mDeviceHandle, reinterpret_cast<unsigned char*>(name.data()),
                                             eFileModeWrite, &chunkSize, &file);
    logIfError("TW_FileOpen", opened);
    if (opened != 0)
        return opened;
    const TW_ResultType result =
        writeChunks(file, chunkSize, mSyncImageData.get(), "writeSyncImageFromBuffer", true);
    if (mIsInSync)
        TW_SetDeviceMode(mDeviceHandle, eDeviceModeSync);
    return result;
}

TW_ResultType kl450::readFile(std::string name, Data* data)
{
    QNLogRuntime("%s\n", "TW_ResultType kl450::readFile(std::string, QuenraDevice::Data *)");
    sFileObject file{};
    unsigned int chunkSize = 0;
    const TW_ResultType opened = TW_FileOpen(mDeviceHandle, reinterpret_cast<unsigned char*>(name.data()),
                                             eFileModeRead, &chunkSize, &file);
    logIfError("TW_FileOpen", opened);
    if (opened != 0)
        return opened;
    std::vector<unsigned char> buffer;
    try {
        buffer.resize(chunkSize == 0 ? 1 : chunkSize);
    } catch (const std::bad_alloc&) {
        // Closed first: the SDK keeps one transfer open at a time.
        logIfError("TW_FileClose", TW_FileClose(&file));
        return 16;
    }
    TW_ResultType failed = 0;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        // What the buffer holds, each time: the SDK writes back what it read, and one short
        // read must not make every later one shorter.
        unsigned int n = static_cast<unsigned int>(buffer.size());
        const TW_ResultType result = TW_FileRead(&file, buffer.data(), &n);
        QNLogInfo("TW_FileRead read %d bytes with error: %d\n", static_cast<int>(n), result);
        if (result != 0) {
            failed = result;
            break;
        }
        if (n == 0)
            break;
        if (n > buffer.size()) {
            failed = 16;
            break;
        }
        data->appendBytes(buffer.data(), n);
    }
    const TW_ResultType closed = TW_FileClose(&file);
    logIfError("TW_FileClose", closed);
    return failed != 0 ? failed : closed;
}

// ---- Commands ----

bool kl450::setSyncImageCommand(const Command& command, MutableResponse& response)
{
    mSyncImageData.reset();
    Data data;
    command.data(data);
    if (!data.ref() || data.length() == 0) {
        response.setCode(refuse(-2, "SetSyncImage needs the image as the command's data"));
        return true;
    }
    mSyncImageData.reset(Data::createDataWithBytes(data.bytes(), data.length()));
    response.setCode(sdkStep("writeSyncImageFromBuffer", writeSyncImageFromBuffer()));
    return true;
}

bool kl450::downloadCommand(const Command& command, MutableResponse& response)
{
    const std::string name = command.argumentForKey("filename");
    QNLogInfo("Download { filename: %s }\n", name.c_str());
    if (name.empty()) {
        response.setCode(refuse(38,
                                "Download needs the argument filename: the name of a file on the "
                                "instrument, such as StartSound.wav (GetFiles lists the files it keeps)"));
        return true;
    }
    if (!acceptableName(name, 38, response))
        return true;
    Data data(QNDataCreate());
    const TW_ResultType result = readFile(name, &data);
    logIfError("readFile", result);
    if (result == 0)
        response.setData(data);
    response.setCode(sdkError2Error(result));
    if (result == 38 && IsFlashedName(name))
        refuse(38, name + " is flashed into the instrument, not kept as a file: the instrument does not "
                          "let it out");
    return true;
}

namespace {

// What a record of these texts takes in the instrument's file list: its entry's count,
// the type, six counted texts (two of them empty) and the length.
std::uint64_t FileListRecordBytes(const sFileMetaData& record)
{
    std::uint64_t bytes = 4 + 2 + 6 * 2 + 4;
    for (const char* text : {record.FileID, record.SKU, record.Description, record.VersionString})
        bytes += strnlen(text, TW_TextFieldSize);
    return bytes;
}

} // namespace

std::optional<kl450::Room> kl450::roomFor(const std::string& name, const sFileMetaData& record)
{
    sDiskSpaceData space{};
    const TW_ResultType result = withDevice([&] { return TW_GetDiskSpace(mDeviceHandle, &space); });
    logIfError("TW_GetDiskSpace", result);
    if (result != 0)
        return std::nullopt; // the device's own answer to the upload decides
    Room room;
    room.name = name;
    // Counted whole: the record it replaces, if any, is not known here.
    room.record = FileListRecordBytes(record);
    room.free = static_cast<std::uint64_t>(std::max<std::int64_t>(space.freeDiskSpace, 0));
    // Opening the file for writing empties it: what it stores now is space for the new one.
    // A built-in file (every name a new device lists) takes none of the storage, and the
    // device does not say which of its files are built in: what it replaces is counted up
    // to what its stored files take, all of it on a device that stores nothing.
    const auto used = static_cast<std::uint64_t>(std::max<std::int64_t>(space.usedDiskSpace, 0));
    if (used > 0) {
        Data earlier(QNDataCreate());
        if (readFile(name, &earlier) == 0)
            room.replaced = std::min<std::uint64_t>(earlier.length(), used);
    }
    return room;
}

std::string kl450::Room::figures(std::uint64_t length) const
{
    std::string text = std::to_string(free) + " bytes free";
    if (replaced > 0)
        text += " (" + std::to_string(replaced) + " more if the " + name + " it replaces is stored)";
    text += ", " + std::to_string(needed(length)) + " needed";
    if (record > 0)
        text += " (the file and its record of " + std::to_string(record) +
                " bytes in the instrument's file list)";
    return text;
}

bool kl450::uploadCommand(const Command& command, MutableResponse& response)
{
    Data data;
    command.data(data);
    sFileMetaData record{};
    std::string typeText;
    bool typeGiven = false;
    QNDictionaryRef arguments = QNDeviceCommandGetArgumentDictionary(command.ref());
    QNArrayRef keys = arguments ? QNDictionaryCopyAllKeys(arguments) : nullptr;
    for (long i = 0; keys && i < QNArrayGetCount(keys); ++i) {
        QNStringRef key = QNDynamicCast(QNArrayGetValueAtIndex(keys, i), QNStringRef);
        QNStringRef value = QNDynamicCast(QNDictionaryGetObjectForKey(arguments, key), QNStringRef);
        const char* keyText = key ? QNStringGetCString(key) : nullptr;
        const char* valueText = value ? QNStringGetCString(value) : nullptr;
        if (!keyText || !valueText)
            continue;
        const std::string k = keyText;
        if (k == "Description")
            CopyField(record.Description, valueText);
        else if (k == "VersionString")
            CopyField(record.VersionString, valueText);
        else if (k == "FileID")
            CopyField(record.FileID, valueText);
        else if (k == "SKU")
            CopyField(record.SKU, valueText);
        else if (k == "FileType") {
            record.fileType = FileTypeNamed(valueText);
            typeText = valueText;
            typeGiven = true;
        } else if (k == "ByteLength") {
            std::int64_t length = 0;
            ParseInteger(valueText, length);
            record.byteLength = static_cast<std::int32_t>(length);
        }
    }
    QNRelease(keys);
    QNLogInfo("Upload: %s\n", _typeString(static_cast<TW_FileType>(record.fileType)));
    QNLogInfo("Description: %s\n", record.Description);
    QNLogInfo("VersionString: %s\n", record.VersionString);
    QNLogInfo("FileID: %s\n", record.FileID);
    QNLogInfo("SKU: %s\n", record.SKU);
    QNLogInfo("ByteLength: %" PRId64 "\n", record.byteLength);
    if (!data.ref()) {
        response.setCode(refuse(-1, "Upload needs the file as the command's data (qnd send: -d FILE)"));
        return true;
    }
    if (record.fileType == eFileTypeFandeck && !acceptableName(record.SKU, 38, response))
        return true;
    const bool flashed = IsFlashedType(record.fileType);
    if (flashed && data.length() == 0) {
        response.setCode(refuse(13, "An image to flash must not be empty"));
        return true;
    }
    if (DeviceFileNameFor(record.fileType) == nullptr && record.fileType != eFileTypeFandeck) {
        const std::string allowed = "FileType is one of: " + UploadableTypes();
        if (!typeGiven)
            response.setCode(refuse(13, "Upload needs the argument FileType; " + allowed));
        else if (record.fileType == 0xFFFFFFFFu)
            response.setCode(refuse(13, "No device file for the file type \"" + typeText + "\"; " + allowed));
        else
            response.setCode(refuse(13, std::string("No device file for the file type ") +
                                            _typeString(static_cast<TW_FileType>(record.fileType)) + "; " +
                                            allowed));
        return true;
    }
    if (data.length() >= 0x80000000u) {
        response.setCode(refuse(13, "The file is too large for the device"));
        return true;
    }
    // Device files are checked before anything is cut; a flashed image goes to the
    // instrument's flash, and a fandeck's image is only known once it is built.
    std::optional<Room> room;
    if (const char* fixed = flashed ? nullptr : DeviceFileNameFor(record.fileType)) {
        room = roomFor(fixed, record);
        if (room && !room->fits(data.length())) {
            response.setCode(
                refuse(kStorageFull, "not enough space on the instrument: " + room->figures(data.length())));
            return true;
        }
    }
    const TW_ResultType result = writeFile(&record, &data);
    logIfError("writeFile", result);
    // A failed upload is undone on the device, which need not leave its storage as it was.
    updateDiskSpace();
    // The device may still refuse (what its stored files take is only known to it): the
    // refusal says what the upload was judged by.
    if (result == kStorageFull && room)
        response.setCode(
            refuse(kStorageFull, resultSentence(kStorageFull) + ": " + room->figures(data.length())));
    else
        response.setCode(sdkError2Error(result));
    return true;
}
