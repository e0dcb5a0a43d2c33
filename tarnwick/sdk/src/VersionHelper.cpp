/*
 * Keeps Versions.dat, the device's list of files, as a byte buffer with a read position. Each
 * entry is a 32-bit little-endian length followed by that many bytes. Each file record inside an
 * entry is a 16-bit type, five 16-bit-length-prefixed texts, a 32-bit length and one more text.
 * readVersionFromDevice fills the shared Versions() list, and callers copy it before changing it.
 * writeVersionToDevice asks the device for its write piece and then writes the whole file.
 * RecordUploadedFile reads, replaces or adds one record and writes it back; when the write fails
 * it undoes the upload and puts the earlier list back.
 */
#include "VersionHelper.h"

#include "DeviceFileBackup.h"

#include "InterfaceState.h"
#include "TarnwickInternal.h"

#include "tarnwick/core/TarnwickProtocol.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {

const char* const kVersionsFile = "Versions.dat";
constexpr std::size_t kReadRequest = 32768;
constexpr std::uint16_t kFandeckType = 7;
// Stored as byteLength in every record that RecordInList adds.
constexpr std::uint32_t kUploadedLength = 0xFFFFFFFF;

std::string FieldText(const char (&field)[TW_TextFieldSize])
{
    // A field with no terminating zero gives at most TW_TextFieldSize - 1 characters.
    return std::string(field, ::strnlen(field, TW_TextFieldSize - 1));
}

// The device's write piece from its "GetBufferSize" answer, asked again when the answer
// was lost.
TW_ResultType WritePiece(std::size_t& writePiece)
{
    std::vector<char> answer(LowLevel::TarnwickProtocol::kInfoAnswer + 1, '\0');
    const TW_ResultType asked = RetriedStep(
        [&] { return getResult(ActiveDevice()->GetInfo("GetBufferSize", answer.data(), answer.size())); });
    if (asked != 0)
        return asked;
    std::size_t readPiece = 0;
    // Only the write piece is used here; an answer that ParseBufferSize rejects gives 16.
    return ParseBufferSize(answer.data(), writePiece, readPiece) ? 0 : 16;
}

} // namespace

std::size_t VersionHelper::Remaining() const
{
    const auto size = static_cast<std::int64_t>(mBytes.size());
    // Zero once the position reaches or passes the end, so every get after the end returns false.
    return mPosition < size ? static_cast<std::size_t>(size - mPosition) : 0;
}

void VersionHelper::addShort(std::uint16_t value)
{
    // Little-endian: 0x1234 is stored as 0x34, 0x12.
    mBytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
    mBytes.push_back(static_cast<std::uint8_t>(value >> 8));
}

void VersionHelper::addLong(std::uint32_t value)
{
    // 0x01020304 is stored as 04 03 02 01.
    for (int shift = 0; shift < 32; shift += 8)
        mBytes.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

bool VersionHelper::getShort(std::uint16_t& value)
{
    // On failure the position does not move.
    if (Remaining() < 2)
        return false;
    const std::uint8_t* at = mBytes.data() + mPosition;
    value = static_cast<std::uint16_t>(at[0] | (at[1] << 8));
    mPosition += 2;
    return true;
}

bool VersionHelper::getLong(std::int64_t& value)
{
    if (Remaining() < 4)
        return false;
    const std::uint8_t* at = mBytes.data() + mPosition;
    // The value is unsigned, so an all-ones length reads back as 4294967295, never as -1.
    value = static_cast<std::int64_t>(
        static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
        (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24));
    mPosition += 4;
    return true;
}

void VersionHelper::addStrP(const char* text)
{
    const std::size_t length = std::strlen(text);
    // The count keeps only the low 16 bits of the length. A 70,000-character text gets a count of
    // 4,464, and only that many bytes follow it.
    const auto count = static_cast<std::uint16_t>(length % 65536);
    addShort(count);
    mBytes.insert(mBytes.end(), text, text + count);
}

bool VersionHelper::getStrP(char (&destination)[TW_TextFieldSize])
{
    const std::int64_t start = mPosition;
    std::uint16_t count = 0;
    if (!getShort(count))
        return false;
    // A count longer than the remaining bytes rewinds past the count too, so a failed getStrP
    // leaves the position where it started.
    if (count > Remaining()) {
        mPosition = start;
        return false;
    }
    const std::string text(reinterpret_cast<const char*>(mBytes.data() + mPosition), count);
    CopyAnswer(text, destination, TW_TextFieldSize);
    mPosition += count;
    return true;
}

void VersionHelper::addVersion(const VersionHelper& record)
{
    // A 10-byte record adds 14 bytes: its 4-byte length, then the record.
    addLong(static_cast<std::uint32_t>(record.mBytes.size()));
    mBytes.insert(mBytes.end(), record.mBytes.begin(), record.mBytes.end());
}

void VersionHelper::getVersion(VersionHelper& record)
{
    // The record is emptied first, so any failure hands back an empty record.
    record = VersionHelper();
    std::int64_t count = 0;
    if (!getLong(count))
        return;
    if (static_cast<std::uint64_t>(count) > Remaining()) {
        // A damaged entry ends the list here.
        mPosition = static_cast<std::int64_t>(mBytes.size());
        return;
    }
    const auto begin = mBytes.begin() + mPosition;
    record.mBytes.assign(begin, begin + count);
    mPosition += count;
}

std::vector<VersionHelper> VersionEntries(VersionHelper list)
{
    std::vector<VersionHelper> entries;
    list.setPosition(0);
    VersionHelper record;
    // The walk stops at the first empty record, so a zero-length entry also hides every entry
    // after it.
    for (list.getVersion(record); !record.empty(); list.getVersion(record))
        entries.push_back(record);
    return entries;
}

// The record is taken by value, so rewinding it leaves the caller's position untouched.
bool ReadFileRecord(VersionHelper record, sFileMetaData& fields)
{
    record.setPosition(0);
    std::uint16_t type = 0;
    std::int64_t length = 0;
    // The field order must match FileRecord. A short or damaged record returns false, and the
    // texts read before the failure stay in fields.
    if (!record.getShort(type) || !record.getStrP(fields.FileID) || !record.getStrP(fields.deviceFileName) ||
        !record.getStrP(fields.SKU) || !record.getStrP(fields.Description) ||
        !record.getStrP(fields.VersionString) || !record.getLong(length) || !record.getStrP(fields.fileURL))
        return false;
    fields.fileType = type;
    fields.byteLength = length;
    return true;
}

VersionHelper FileRecord(const sFileMetaData& fields)
{
    VersionHelper record;
    record.addShort(static_cast<std::uint16_t>(fields.fileType));
    record.addStrP(FieldText(fields.FileID).c_str());
    record.addStrP(FieldText(fields.deviceFileName).c_str());
    record.addStrP(FieldText(fields.SKU).c_str());
    record.addStrP(FieldText(fields.Description).c_str());
    record.addStrP(FieldText(fields.VersionString).c_str());
    record.addLong(static_cast<std::uint32_t>(fields.byteLength));
    record.addStrP(FieldText(fields.fileURL).c_str());
    return record;
}

VersionHelper& Versions()
{
    // The one list shared by every caller: readVersionFromDevice fills it, and callers copy it
    // before changing it.
    static VersionHelper versions;
    return versions;
}

bool ParseBufferSize(const std::string& answer, std::size_t& writePiece, std::size_t& readPiece)
{
    const char* start = answer.c_str();
    char* end = nullptr;
    errno = 0;
    // The answer is hexadecimal. "400" is 1024, which gives a write piece of 1004 and a read piece
    // of 1044.
    const unsigned long long value = std::strtoull(start, &end, 16);
    // Rejects an empty answer, one without digits, one out of range, and one that starts with a
    // sign, which strtoull would otherwise accept.
    if (end == start || errno != 0 || answer.empty() || answer[0] == '-' || answer[0] == '+')
        return false;
    constexpr unsigned long long kMaxReadPiece = 1024 * 1024;
    // The smallest accepted value is 21, a write piece of 1. The largest is 1,048,556, so the read
    // piece stays within 1 MiB.
    if (value <= 20 || value + 20 > kMaxReadPiece)
        return false;
    writePiece = static_cast<std::size_t>(value - 20);
    readPiece = static_cast<std::size_t>(value + 20);
    return true;
}

TW_ResultType readVersionFromDevice()
{
    VersionHelper& versions = Versions();
    // A read that failed part-way leaves nothing to rely on: the list is read again whole.
    const TW_ResultType read = ReadWholeFileRetried(kVersionsFile, kReadRequest, versions.bytes());
    // A failed read leaves the shared list empty, never partly filled.
    if (read != 0)
        versions.bytes().clear();
    return read;
}

TW_ResultType writeVersionToDevice(const VersionHelper& list)
{
    std::size_t writePiece = 0;
    // The piece size is asked before every write; any failure here returns before the file is
    // touched.
    const TW_ResultType asked = WritePiece(writePiece);
    if (asked != 0)
        return asked;
    // Opened even for an empty list: the file is then emptied, so that removing the last
    // record takes it away. Written whole, again when a step failed: a list cut by a lost
    // answer would lose every record after the cut.
    return WriteWholeFileRetried(kVersionsFile, list.bytes(), writePiece);
}

VersionHelper RecordInList(VersionHelper current, std::uint16_t type, const std::string& fileID,
                           const std::string& sku, const std::string& description,
                           const std::string& versionString)
{
    VersionHelper list;
    for (VersionHelper& record : VersionEntries(std::move(current))) {
        std::uint16_t recordType = 0;
        if (!record.getShort(recordType))
            break; // damaged: the walk ends here
        // A record of another type is kept. One of the same type is replaced, except that fandeck
        // records are replaced only when their FileID matches.
        bool keep = recordType != type;
        if (!keep && type == kFandeckType) {
            char recordFileID[TW_TextFieldSize];
            // A record too short to hold its FileID ends the walk, and the records after it are
            // not carried over.
            if (!record.getStrP(recordFileID))
                break;
            keep = fileID != recordFileID;
        }
        if (keep)
            list.addVersion(record);
    }
    // The new record always goes last. It has empty deviceFileName and fileURL texts and
    // kUploadedLength as its length, in the field order ReadFileRecord expects.
    VersionHelper added;
    added.addShort(type);
    added.addStrP(fileID.c_str());
    added.addStrP("");
    added.addStrP(sku.c_str());
    added.addStrP(description.c_str());
    added.addStrP(versionString.c_str());
    added.addLong(kUploadedLength);
    added.addStrP("");
    list.addVersion(added);
    return list;
}

TW_ResultType RecordUploadedFile(std::uint16_t type, const char (&fileID)[TW_TextFieldSize],
                                 const char (&sku)[TW_TextFieldSize],
                                 const char (&description)[TW_TextFieldSize],
                                 const char (&versionString)[TW_TextFieldSize],
                                 const std::function<bool()>& undoUpload)
{
    // Without an undo function, the upload counts as undone.
    const auto undone = [&] { return !undoUpload || undoUpload(); };
    const TW_ResultType read = readVersionFromDevice();
    // 34: there is no Versions.dat yet. Any other failure leaves the list as it was, and
    // the upload, which it cannot record, is undone.
    if (read != 0 && read != 34)
        return undone() ? read : SayMayBeDamaged(TW_ResultFileMayBeDamaged, "the file the upload replaced");
    // A copy of the list as read, taken before RecordInList, so that it can be written back.
    const VersionHelper earlier = Versions();
    const VersionHelper list = RecordInList(Versions(), type, FieldText(fileID), FieldText(sku),
                                            FieldText(description), FieldText(versionString));
    const TW_ResultType written = writeVersionToDevice(list);
    if (written == 0)
        return 0;
    // The upload is undone first, for the room it takes.
    const bool fileBack = undone();
    // read != 34 means Versions.dat existed. An old list is written back, and a file that did not
    // exist is deleted.
    if (!putVersionsBack(earlier, read != 34))
        return SayMayBeDamaged(TW_ResultFileListMayBeDamaged, "the file list Versions.dat");
    return fileBack ? written : SayMayBeDamaged(TW_ResultFileMayBeDamaged, "the file the upload replaced");
}

bool putVersionsBack(const VersionHelper& earlier, bool existed)
{
    if (existed)
        return writeVersionToDevice(earlier) == 0;
    return DeleteFileRetried(kVersionsFile) == 0;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
