#include "DeviceFileBackup.h"

#include "InterfaceState.h"
#include "TarnwickInternal.h"

#include <algorithm>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {

// The device's own open modes (not TW_FileMode).
constexpr std::uint8_t kDeviceRead = 1;
constexpr std::uint8_t kDeviceWrite = 2;

} // namespace

DeviceFileBackup DeviceFileBackup::Take(const std::string& name, std::size_t readPiece,
                                        std::size_t writePiece)
{
    DeviceFileBackup backup;
    backup.mName = name;
    backup.mReadPiece = std::max<std::size_t>(readPiece, 1);
    backup.mWritePiece = std::max<std::size_t>(writePiece, 1);
    std::vector<std::uint8_t> bytes;
    switch (backup.read(bytes)) {
    case Read::kNone:
        break; // no such file: a failed upload leaves none
    case Read::kWhole:
        backup.mBytes = std::move(bytes);
        break;
    case Read::kCut:
        backup.mName.clear(); // unreadable: nothing known to put back, so nothing is touched
        break;
    }
    return backup;
}

DeviceFileBackup::Read DeviceFileBackup::read(std::vector<std::uint8_t>& bytes) const
{
    auto device = ActiveDevice();
    if (getResult(device->FileOpen(mName.c_str(), kDeviceRead)) != 0)
        return Read::kNone;
    std::vector<std::uint8_t> piece(mReadPiece);
    Read result = Read::kCut;
    for (;;) {
        unsigned long length = piece.size();
        if (getResult(device->FileRead(length, piece.data())) != 0 || length > piece.size())
            break;
        if (length == 0) {
            result = Read::kWhole;
            break;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length));
    }
    (void)device->FileClose();
    return result;
}

void DeviceFileBackup::restore() const
{
    if (!taken())
        return;
    auto device = ActiveDevice();
    const bool deleted = getResult(device->FileDelete(mName.c_str())) == 0;
    if (!mBytes)
        return;
    // A file the device has built in shows again once the one written over it is gone,
    // and takes none of the storage: written back, it would take its size.
    std::vector<std::uint8_t> showing;
    if (deleted && read(showing) == Read::kWhole && showing == *mBytes)
        return;
    if (getResult(device->FileOpen(mName.c_str(), kDeviceWrite)) != 0)
        return;
    for (std::size_t offset = 0; offset < mBytes->size(); offset += mWritePiece) {
        const std::size_t length = std::min(mWritePiece, mBytes->size() - offset);
        if (getResult(device->FileWrite(length, mBytes->data() + offset)) != 0)
            break;
    }
    (void)device->FileClose();
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
