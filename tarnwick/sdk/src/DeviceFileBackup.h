#pragma once

// What a device file held before an upload rewrote it. Opening a device file for writing
// empties it at once, so an upload that fails part-way would leave a part-written file:
// the backup puts the earlier content back, or removes the file when there was none.
//
// A USB exchange can fail after the device carried the command out (its answer lost), so a
// failed step says nothing of what the device holds. What is written here is therefore
// always a whole file, from its open to its close, and written again whole when any step
// failed: a file is never left cut by a lost answer.

#include "tarnwick/sdk/Tarnwick.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// How often a whole-file step is tried before its failure stands.
constexpr int kDeviceFileAttempts = 8;

// Whether a failed step may go through when made again: the exchange failed (3), the device's
// answer was unknown or the call raised (16), or an earlier lost answer left no file open
// (22). The device's own refusals (full, not found, bad name) stand at once.
bool WorthRetrying(TW_ResultType result);
// `step` until it gives 0 or a failure retrying does not change (at most kDeviceFileAttempts
// times). What it raises counts by its result: a failed exchange is tried again, the last
// attempt's exception, or one not worth retrying (no device), goes on to the caller.
TW_ResultType RetriedStep(const std::function<TW_ResultType()>& step);

// One attempt: `bytes` as the whole content of device file `name` (open for writing, pieces
// of at most `writePiece`, close).
TW_ResultType WriteWholeFile(const std::string& name, const std::vector<std::uint8_t>& bytes,
                             std::size_t writePiece);
// Attempts until one goes through whole, or fails for a reason retrying does not change.
TW_ResultType WriteWholeFileRetried(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                    std::size_t writePiece);
// Removes device file `name`; 0 once it is gone (34, already gone, included). Retried.
TW_ResultType DeleteFileRetried(const std::string& name);
// The whole of device file `name` into `bytes`: 0, 34 when there is none, else the failure
// (`bytes` then holds nothing to rely on). Retried.
TW_ResultType ReadWholeFileRetried(const std::string& name, std::size_t readPiece,
                                   std::vector<std::uint8_t>& bytes);

// `result` (TW_ResultFileMayBeDamaged or TW_ResultFileListMayBeDamaged) with the last error
// naming device file `name` and what it may hold.
TW_ResultType SayMayBeDamaged(TW_ResultType result, const std::string& name);

class DeviceFileBackup
{
public:
    DeviceFileBackup() = default;
    // Reads `name` from the active device in pieces of `readPiece` bytes, to be written back
    // in pieces of `writePiece` (the device takes no longer ones). 0 when the backup is taken
    // (a file that is not there counts as none); any other result when it could not be read
    // whole, and then nothing may be written over it.
    static TW_ResultType Take(const std::string& name, std::size_t readPiece, std::size_t writePiece,
                              DeviceFileBackup& backup);
    // Writes the earlier content back whole (the file must be closed), or deletes the file
    // when there was none; a built-in file the deletion brings back is left so. Retried;
    // false when the device could not be brought back to it (the file may be damaged).
    bool restore() const;
    bool taken() const { return !mName.empty(); }
    const std::string& name() const { return mName; }

private:
    std::string mName;
    std::size_t mReadPiece = 1;
    std::size_t mWritePiece = 1;
    std::optional<std::vector<std::uint8_t>> mBytes;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
