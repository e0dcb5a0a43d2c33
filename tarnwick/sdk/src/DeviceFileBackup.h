#pragma once

// What a device file held before an upload rewrote it. Opening a device file for writing
// empties it at once, so an upload that fails part-way would leave a part-written file:
// the backup puts the earlier content back, or removes the file when there was none.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class DeviceFileBackup
{
public:
    DeviceFileBackup() = default;
    // Reads `name` from the active device in pieces of `readPiece` bytes, to be written back
    // in pieces of `writePiece` (the device takes no longer ones); a file the device cannot
    // open for reading counts as none.
    static DeviceFileBackup Take(const std::string& name, std::size_t readPiece, std::size_t writePiece);
    // Writes the earlier content back (the file must be closed), or deletes the file when
    // there was none; a built-in file the deletion brings back is left so. Best effort: a
    // device that refuses leaves what it has.
    void restore() const;
    bool taken() const { return !mName.empty(); }

private:
    enum class Read
    {
        kNone,
        kWhole,
        kCut
    };
    // The file's bytes as the device gives them now: none when it does not open, cut
    // when a read fails part-way.
    Read read(std::vector<std::uint8_t>& bytes) const;

    std::string mName;
    std::size_t mReadPiece = 1;
    std::size_t mWritePiece = 0;
    std::optional<std::vector<std::uint8_t>> mBytes;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
