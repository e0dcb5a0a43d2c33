#pragma once

// The interface's own record of the one active file transfer. The caller's
// object only receives the header: what a transfer does next (which device
// file is open, where the next RAM piece goes, whether a chunk failed) is
// decided from this record, so that an object the interface did not open,
// a refused one or a spent one makes the device do nothing.

#include "DeviceFileBackup.h"
#include "tarnwick/sdk/Tarnwick.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

struct FileTransfer
{
    const sFileObject* object = nullptr;
    TW_FileType type = eFileTypeUnknown;
    TW_FileMode mode = eFileModeRead;
    TW_deviceHandleType handle = 0;
    std::int64_t bytes = 0;
    std::size_t chunkSize = 0;
    // The device's read piece: what reading the earlier file back takes.
    std::size_t readPiece = 0;
    // The first failed chunk's result; 0 while every chunk was accepted.
    TW_ResultType chunkFailure = 0;
    // A device file is open for this transfer (closed by its end).
    bool deviceFileOpen = false;
    std::string name;
    // The upload's record, every text terminated within its field.
    sFileMetaData record{};
    // A device file upload's earlier content, put back when the upload does not finish.
    DeviceFileBackup earlier;
};

// The transfer under way, if any.
std::optional<FileTransfer>& ActiveTransfer();

// The CxF3 text of a fandeck upload, collected until its close.
std::string& CxfData();

// Ends the active transfer without finishing it: its device file is closed,
// collected text dropped. Nothing is recorded or flashed.
void AbandonTransfer();

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// Runs `step` of an upload (its open, its close); when it fails or raises, `earlier` is put
// back. The failure stands (an exception goes on), unless the earlier file could not be put
// back: then TW_ResultFileMayBeDamaged, said in the last error.
TW_ResultType UndoneOnFailure(const DeviceFileBackup& earlier, const std::function<TW_ResultType()>& step);

// Records the upload, switches the device into its boot loader and waits
// until it is back there (mode 8): 0, 41 for another mode, 1 when it never
// answered, or the failing step's result.
TW_ResultType EnterBootLoader(TW_deviceHandleType handle, const FileTransfer& transfer);

// The close of a fandeck upload: builds the image from `cxfText`, writes it
// as the .fdk file and records the fandeck.
TW_ResultType CloseFandeckUpload(const FileTransfer& transfer, const std::string& cxfText);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
