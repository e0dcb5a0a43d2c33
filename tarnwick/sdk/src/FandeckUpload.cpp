// The close of a fandeck upload: the collected CxF3 document becomes the
// device's fandeck image, written as the .fdk file of the upload's name.

#include "FileTransfer.h"
#include "InterfaceCall.h"
#include "TarnwickInternal.h"
#include "VersionHelper.h"

#include "tarnwick/fandeck/FandeckBuilder.h"

#include <algorithm>
#include <stdexcept>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {

constexpr std::uint8_t kDeviceWrite = 2;
constexpr std::size_t kEndingLength = 3;

std::string ImageName(const std::string& uploadName)
{
    return uploadName.substr(0, uploadName.size() - kEndingLength) + "fdk";
}

} // namespace

TW_ResultType CloseFandeckUpload(const FileTransfer& transfer, const std::string& cxfText)
{
    std::string reason;
    const std::vector<unsigned char> image = FandeckBuilder(cxfText, transfer.record.SKU, &reason);
    // A document that gives no image leaves the device's fandeck of that
    // name as it was: the .fdk file is only opened once there is an image.
    if (image.empty())
        throw std::runtime_error(reason.empty() ? std::string("The fandeck document gives no image")
                                                : reason);

    const std::string* slot = HandleSlot(transfer.handle);
    (void)TW_SetOption("DeviceType", slot != nullptr ? slot->c_str() : "");
    auto device = ActiveDevice();
    const std::string name = ImageName(transfer.name);
    const DeviceFileBackup earlier = DeviceFileBackup::Take(name, transfer.chunkSize, transfer.chunkSize);
    eResult = device->FileOpen(name.c_str(), kDeviceWrite);
    TW_ResultType step = getResult(eResult);
    if (step != 0)
        return step;
    for (std::size_t offset = 0; offset < image.size(); offset += transfer.chunkSize) {
        const std::size_t length = std::min(transfer.chunkSize, image.size() - offset);
        eResult = device->FileWrite(length, image.data() + offset);
        step = getResult(eResult);
        if (step != 0) {
            // No half image stays on the device: the earlier one comes back, or none.
            (void)device->FileClose();
            earlier.restore();
            return step;
        }
    }
    eResult = device->FileClose();
    step = getResult(eResult);
    if (step != 0) {
        earlier.restore();
        return step;
    }
    return RecordUploadedFile(eFileTypeFandeck, transfer.record.FileID, transfer.record.SKU,
                              transfer.record.Description, transfer.record.VersionString,
                              [&] { earlier.restore(); });
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
