#pragma once

// Versions.dat, the device's list of what the interface installed on it: a
// list of entries (32-bit byte count, then one record), little-endian
// throughout; a record is a 16-bit file type, counted texts (16-bit count,
// bytes) and a 32-bit byte length. VersionHelper builds and walks such bytes;
// the file comes from the device as outside input, so every read is bounded
// by the data: an entry or text that runs past it ends the walk.

#include "tarnwick/sdk/Tarnwick.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class VersionHelper
{
public:
    VersionHelper() = default;
    explicit VersionHelper(std::vector<std::uint8_t> bytes) : mBytes(std::move(bytes)) {}

    // Appends a counted text (count = length modulo 65536).
    void addStrP(const char* text);
    // Reads a counted text into a 260-byte field, cut to 259 bytes; false
    // (nothing read) when its count runs past the data.
    bool getStrP(char (&destination)[TW_TextFieldSize]);
    // Reads a 32-bit value, zero-extended; false past the data.
    bool getLong(std::int64_t& value);
    // Appends an entry: the record's byte count, then its bytes.
    void addVersion(const VersionHelper& record);
    // The next entry into `record` (position 0); empty at the end of the list,
    // and when the entry runs past the data (then the position moves to the end).
    void getVersion(VersionHelper& record);

    void addShort(std::uint16_t value);
    bool getShort(std::uint16_t& value);
    void addLong(std::uint32_t value);

    const std::vector<std::uint8_t>& bytes() const { return mBytes; }
    std::vector<std::uint8_t>& bytes() { return mBytes; }
    bool empty() const { return mBytes.empty(); }
    std::int64_t position() const { return mPosition; }
    void setPosition(std::int64_t position) { mPosition = position; }

private:
    std::size_t Remaining() const;

    std::vector<std::uint8_t> mBytes;
    std::int64_t mPosition = 0;
};

// The entries of a list, in order, up to the end or a damaged entry.
std::vector<VersionHelper> VersionEntries(VersionHelper list);

// A record's fields (its 16-bit type widened, its 32-bit length
// zero-extended, texts cut to 259 bytes); false when it runs past its data.
bool ReadFileRecord(VersionHelper record, sFileMetaData& fields);
// The record of these fields.
VersionHelper FileRecord(const sFileMetaData& fields);

// The interface's copy of Versions.dat as last read.
VersionHelper& Versions();

// Replaces Versions' bytes with the device's Versions.dat, read whole (again when a read
// failed part-way); on a failure Versions holds nothing.
TW_ResultType readVersionFromDevice();
// Writes `list` as the whole of Versions.dat, in pieces of the device's write piece, whole or
// not at all: written again from its open when a step failed. An empty list leaves an empty
// file.
TW_ResultType writeVersionToDevice(const VersionHelper& list);

// After a failed writeVersionToDevice: opening Versions.dat for writing emptied it, and a
// device without its list cannot list its files. Writes `earlier` back (it took that room
// before), or removes the file when there was none (`existed` false). False when that could
// not be done: the device's list may then be empty or cut.
bool putVersionsBack(const VersionHelper& earlier, bool existed);

// Records an uploaded file of `type`: drops the file's earlier record (for
// fandecks, the one with the same FileID) and appends the new one. Texts are
// 260-byte fields, cut to 259 bytes. When the list cannot be read, or the new one
// cannot be written (the device full), `undoUpload` puts back what the upload
// replaced (false when it could not), which gives its room back; a list that was emptied by
// the failed write is then written again as it was. The failure is returned; when what was
// replaced could not be put back, TW_ResultFileMayBeDamaged or TW_ResultFileListMayBeDamaged.
TW_ResultType RecordUploadedFile(std::uint16_t type, const char (&fileID)[TW_TextFieldSize],
                                 const char (&sku)[TW_TextFieldSize],
                                 const char (&description)[TW_TextFieldSize],
                                 const char (&versionString)[TW_TextFieldSize],
                                 const std::function<bool()>& undoUpload = {});

// The list that recording `type`/`fileID` makes of `current` (no device).
VersionHelper RecordInList(VersionHelper current, std::uint16_t type, const std::string& fileID,
                           const std::string& sku, const std::string& description,
                           const std::string& versionString);

// The device's write and read pieces from its "GetBufferSize" answer
// (hexadecimal): write = value - 20, read = value + 20. False unless the
// write piece is at least 1 byte and the read piece at most 1 MiB.
bool ParseBufferSize(const std::string& answer, std::size_t& writePiece, std::size_t& readPiece);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
