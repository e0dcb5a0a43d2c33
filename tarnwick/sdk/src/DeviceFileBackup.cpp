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
    backup.mWritePiece = std::max<std::size_t>(writePiece, 1);
    auto device = ActiveDevice();
    if (getResult(device->FileOpen(name.c_str(), kDeviceRead)) != 0)
        return backup; // no such file: a failed upload leaves none
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> piece(std::max<std::size_t>(readPiece, 1));
    bool complete = false;
    for (;;) {
        unsigned long length = piece.size();
        if (getResult(device->FileRead(length, piece.data())) != 0 || length > piece.size())
            break;
        if (length == 0) {
            complete = true;
            break;
        }
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length));
    }
    (void)device->FileClose();
    if (complete)
        backup.mBytes = std::move(bytes);
    else
        backup.mName.clear(); // unreadable: nothing known to put back, so nothing is touched
    return backup;
}

void DeviceFileBackup::restore() const
{
    if (!taken())
        return;
    auto device = ActiveDevice();
    if (!mBytes) {
        (void)device->FileDelete(mName.c_str());
        return;
    }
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
