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
    const std::string name = ImageName(transfer.name);
    DeviceFileBackup earlier;
    TW_ResultType step = DeviceFileBackup::Take(name, transfer.readPiece, transfer.chunkSize, earlier);
    if (step != 0)
        return step;
    // No half image stays on the device: it is written whole, or the earlier one comes back
    // (or none).
    step = UndoneOnFailure(earlier, [&] { return WriteWholeFileRetried(name, image, transfer.chunkSize); });
    if (step != 0)
        return step;
    return RecordUploadedFile(eFileTypeFandeck, transfer.record.FileID, transfer.record.SKU,
                              transfer.record.Description, transfer.record.VersionString,
                              [&] { return earlier.restore(); });
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
