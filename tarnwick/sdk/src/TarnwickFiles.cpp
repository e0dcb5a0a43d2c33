// Device file transfer: TW_FileOpen, TW_FileWrite, TW_FileRead, TW_FileClose.

#include "DeviceFileNames.h"
#include "FileTransfer.h"
#include "InterfaceCall.h"
#include "TarnwickInternal.h"
#include "VersionHelper.h"

#include "tarnwick/cxf/Lmx.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

namespace {

// The device's own open modes (not TW_FileMode).
constexpr std::uint8_t kDeviceRead = 1;
constexpr std::uint8_t kDeviceWrite = 2;
// TW_FileOpen copies the last kEndingLength bytes of the name, starting at name.size() - 3, into
// nameEnding. It reaches that copy only after ClassifyFileName and IsPlainDeviceName have accepted
// the name.
constexpr std::size_t kEndingLength = 3;
// Longer names are refused; one more byte tells them apart without reading on.
constexpr std::size_t kNameScan = 256;
// The running byte count of a transfer is held to the int32_t range because bytesTransferred is
// int32_t. A write that would pass it raises 0x3005, and a read is cut to what remains: with
// 2147483000 bytes done, a request of 1000 becomes 647.
constexpr std::int64_t kMostBytes = std::numeric_limits<std::int32_t>::max();

// These types never use the device's file commands: their chunks go into device RAM through
// DownloadData, and TW_FileClose flashes them with FlashData.
bool IsBootLoaderType(TW_FileType type)
{
    return type == eFileTypeBootloader || type == eFileTypeFirmware || type == eFileTypeWelcomeScreen;
}

// Types written and closed with the device's file commands.
bool IsDeviceFileType(TW_FileType type)
{
    // The ranges take in every enumerator declared between their bounds, so the order of
    // TW_FileType decides which types count here.
    return type == eFileTypeDataFile || type == eFileTypeSound ||
           (type >= eFileTypeMeasurementScreen && type <= eFileTypeMulticolorSound) ||
           (type >= eFileTypeBinaryFandeck && type <= eFileTypeCSVFile);
}

// A caller's record may fill a field without its terminator.
sFileMetaData TerminatedRecord(const sFileMetaData& record)
{
    // Works on a copy, so the caller's record is left as it was. Forcing the last byte of each
    // fixed-size field to '\0' keeps later string reads inside the field.
    sFileMetaData copy = record;
    for (char* field :
         {copy.FileID, copy.deviceFileName, copy.SKU, copy.Description, copy.VersionString, copy.fileURL})
        field[TW_TextFieldSize - 1] = '\0';
    return copy;
}

// How a recognised name opens in `mode`: 38 refused, else 0 with the device
// open mode (0: nothing opened on the device) and whether a transfer begins.
struct OpenPlan
{
    // 0 lets the open go on; 38 refuses the mode for this type.
    TW_ResultType result = 0;
    std::uint8_t deviceMode = 0;
    bool transfer = false;
};

// Worked cases: firmware opened for write gives {0, 0, true}, a transfer with no device file.
// Firmware opened for read gives {38, 0, false}. Sound opened for write gives {38, 0, false}, and
// sound opened for read gives {0, 1, true}. A data file opened for write gives {0, 2, true}. A
// mode that is neither read nor write gives no device mode and no transfer.
OpenPlan PlanOpen(TW_FileType type, TW_FileMode mode)
{
    const bool write = mode == eFileModeWrite;
    const bool read = mode == eFileModeRead;
    OpenPlan plan;
    if (IsBootLoaderType(type) || type == eFileTypeFandeck) {
        plan.result = read ? 38 : 0;
        plan.transfer = write;
    } else if (type == eFileTypeSound || type == eFileTypeCSVFile) {
        plan.result = write ? 38 : 0;
        plan.deviceMode = read ? kDeviceRead : 0;
    } else {
        plan.deviceMode = write ? kDeviceWrite : read ? kDeviceRead : 0;
    }
    // A transfer begins for the bootloader and fandeck writes flagged above, and for any open that
    // touches the device.
    plan.transfer = plan.transfer || plan.deviceMode != 0;
    return plan;
}

// Points the DeviceType option at the name HandleSlot stores for the handle, or at "" when it has
// none, and ignores the result. TW_FileClose needs this because its frame selects no handle.
void SelectHandle(TW_deviceHandleType handle)
{
    const std::string* slot = HandleSlot(handle);
    (void)TW_SetOption("DeviceType", slot != nullptr ? slot->c_str() : "");
}

} // namespace

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// A single function-local slot for the whole process, so only one transfer can be open at a time.
// It is empty between transfers.
std::optional<FileTransfer>& ActiveTransfer()
{
    static std::optional<FileTransfer> transfer;
    return transfer;
}

// The fandeck text that TW_FileWrite collects. TW_FileClose swaps it out and hands it to
// CloseFandeckUpload, and AbandonTransfer empties it.
std::string& CxfData()
{
    static std::string text;
    return text;
}

// Clears the collected text and its capacity, even when no transfer is active. Errors from the
// device close and the restore are swallowed, so a new open is never stopped by the old transfer.
void AbandonTransfer()
{
    std::optional<FileTransfer>& active = ActiveTransfer();
    CxfData().clear();
    CxfData().shrink_to_fit();
    if (!active)
        return;
    // These are copied out before reset() destroys the transfer. The slot is already empty when
    // the device calls run, so a failing call still leaves no transfer behind.
    const bool fileOpen = active->deviceFileOpen;
    const DeviceFileBackup earlier = active->earlier;
    active.reset();
    if (fileOpen) {
        try {
            (void)ActiveDevice()->FileClose();
            // An upload left unfinished is a failed one.
            (void)earlier.restore();
        } catch (...) {
            // The device is gone: so is its open file.
        }
    }
}

// Runs step, and restores the backup when step raises or returns nonzero. A failed restore turns
// the outcome into TW_ResultFileMayBeDamaged, even in place of the exception. For example, step
// returns 5: the result is 5 if the restore works, and the damaged-file result if it does not.
TW_ResultType UndoneOnFailure(const DeviceFileBackup& earlier, const std::function<TW_ResultType()>& step)
{
    TW_ResultType result = 0;
    try {
        result = step();
    } catch (...) {
        if (!earlier.restore())
            return SayMayBeDamaged(TW_ResultFileMayBeDamaged, earlier.name());
        throw;
    }
    if (result != 0 && !earlier.restore())
        return SayMayBeDamaged(TW_ResultFileMayBeDamaged, earlier.name());
    return result;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK

extern "C" TW_ResultType TW_FileOpen(unsigned int devHandle, unsigned char* xName, TW_FileMode fmode,
                                     unsigned int* bufSize, sFileObject* file)
{
    // If anything below returns early or raises, the caller's file object is left untouched,
    // because *file is only written once every step has succeeded.
    InterfaceCall call("TW_FileOpen");
    call.Declare("devHandle", &devHandle);
    call.Declare("xName", &xName);
    call.Declare("fmode", &fmode);
    call.Declare("bufSize", bufSize, 1, InterfaceLogger::kDirectionOut);
    FrameVariant variant;
    variant.selectionFailureIs4001 = true;
    return call.Run(
        HandleCheck::kSelect, devHandle,
        [&]() -> TW_ResultType {
            RequireNotNull(xName, "xName");
            RequireNotNull(bufSize, "bufSize");
            RequireNotNull(file, "file");
            const char* text = reinterpret_cast<const char*>(xName);
            const std::string name(text, ::strnlen(text, kNameScan));
            const TW_FileType type = ClassifyFileName(name);
            // An unclassified name, or one IsPlainDeviceName rejects, returns 38 before the
            // transfer already open is abandoned.
            if (type == eFileTypeUnknown || !IsPlainDeviceName(name))
                return 38;
            // One transfer at a time: a new open ends the unfinished one.
            AbandonTransfer();

            sFileObject staged{};
            staged.record = TerminatedRecord(file->record);
            staged.deviceHandle = devHandle;
            std::memcpy(staged.nameEnding, name.data() + name.size() - kEndingLength, kEndingLength);
            staged.type = type;
            staged.mode = fmode;

            char* answer = reinterpret_cast<char*>(sInfo.data());
            TW_ResultType step =
                GetInfoInto("TW_GetInfo", devHandle, "GetBufferSize", sInfo.data(), sInfo.size());
            if (step != 0)
                return step;
            std::size_t writePiece = 0;
            std::size_t readPiece = 0;
            // Both piece sizes come from one GetBufferSize answer, which is kept in sInfo and read
            // through answer.
            if (!ParseBufferSize(answer, writePiece, readPiece))
                throw std::runtime_error(std::string("The device's buffer size \"") + CutText(answer, 32) +
                                         "\" gives no usable chunk size");
            // Writes use the device's write piece; every other mode uses its read piece. The same
            // value is reported through bufSize and becomes the largest chunk TW_FileWrite
            // accepts.
            const std::size_t chunk = fmode == eFileModeWrite ? writePiece : readPiece;
            staged.chunkSize = static_cast<std::int32_t>(chunk);
            *bufSize = static_cast<unsigned int>(chunk);

            const OpenPlan plan = PlanOpen(type, fmode);
            FileTransfer transfer;
            transfer.object = file;
            transfer.type = type;
            transfer.mode = fmode;
            transfer.handle = devHandle;
            transfer.chunkSize = chunk;
            transfer.readPiece = readPiece;
            transfer.name = name;
            transfer.record = staged.record;
            // A bootloader-type write opens no device file; EnterBootLoader prepares the device
            // and the transfer.
            if (plan.transfer && IsBootLoaderType(type)) {
                step = EnterBootLoader(devHandle, transfer);
                if (step != 0)
                    return step;
            } else if (plan.deviceMode == kDeviceWrite) {
                // The backup comes before the open, which empties the file; a file that
                // cannot be read whole is not written over.
                step = DeviceFileBackup::Take(name, readPiece, writePiece, transfer.earlier);
                if (step != 0)
                    return step;
                // If the open fails, the backup just taken is restored, so the emptied file gets
                // its content back.
                step = UndoneOnFailure(transfer.earlier, [&] {
                    eResult = ActiveDevice()->FileOpen(name.c_str(), plan.deviceMode);
                    return getResult(eResult);
                });
                if (step != 0)
                    return step;
                transfer.deviceFileOpen = true;
            } else if (plan.deviceMode != 0) {
                // Reads take no backup, since nothing on the device is overwritten.
                eResult = ActiveDevice()->FileOpen(name.c_str(), plan.deviceMode);
                step = getResult(eResult);
                if (step != 0)
                    return step;
                transfer.deviceFileOpen = true;
            }
            // With 38 the staged object is still stored in *file, but no transfer is kept, so
            // later reads, writes and closes on it return 38 or 20.
            staged.openResult = plan.result;
            *file = staged;
            if (plan.transfer)
                ActiveTransfer() = std::move(transfer);
            return plan.result;
        },
        variant);
}

extern "C" TW_ResultType TW_FileWrite(sFileObject* file, unsigned char* data, unsigned int* xBytes)
{
    InterfaceCall call("TW_FileWrite");
    call.Declare("xBytes", xBytes);
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        RequireNotNull(file, "file");
        RequireNotNull(xBytes, "xBytes");
        std::optional<FileTransfer>& active = ActiveTransfer();
        // Only the object passed to the open of the active transfer is accepted; a copy of it is
        // not.
        if (!active || active->object != file)
            return 38;
        if (active->mode != eFileModeWrite)
            return 42;
        const unsigned int length = *xBytes;
        // The chunk size is the writePiece reported by TW_FileOpen. A 0-byte write passes this
        // check and is still sent to the device.
        if (length > active->chunkSize)
            TW_THROW(0x3005, "xBytes must not exceed the chunk size of " + std::to_string(active->chunkSize));
        if (active->bytes + length > kMostBytes)
            TW_THROW(0x3005, "A transfer must stay below 2 GiB");
        if (length > 0)
            RequireNotNull(data, "data");
        TW_ResultType step = 0;
        // A chunk that raised is a failed one as well: the close must not take the file as whole.
        const auto chunk = [&](const auto& send) {
            try {
                return getResult(send());
            } catch (...) {
                // Only the first failure is recorded, and a raised chunk records 3. TW_FileClose
                // then returns it without flashing, or restores the backup.
                if (active->chunkFailure == 0)
                    active->chunkFailure = 3;
                throw;
            }
        };
        // Device file chunks go straight to the device file opened in TW_FileOpen.
        if (IsDeviceFileType(active->type)) {
            step = chunk([&] { return eResult = ActiveDevice()->FileWrite(length, data); });
        } else if (IsBootLoaderType(active->type)) {
            // The RAM offset is the interface's own count, not the caller's.
            step = chunk([&] {
                // Each chunk lands where the previous successful chunks ended. A failed chunk does
                // not move the offset.
                return eResult = ActiveDevice()->DownloadData(static_cast<std::uint32_t>(active->bytes),
                                                              length, data);
            });
        } else if (active->type == eFileTypeFandeck) {
            // Fandeck chunks never reach the device here; they build up in CxfData, up to
            // lmx::kMaxDocumentBytes in total.
            if (CxfData().size() + length > lmx::kMaxDocumentBytes)
                TW_THROW(0x3005, "A fandeck document must not exceed " +
                                     std::to_string(lmx::kMaxDocumentBytes) + " bytes");
            CxfData().append(reinterpret_cast<const char*>(data), length);
        } else {
            // Types outside the three groups have no write path and return 38.
            return 38;
        }
        if (step != 0) {
            if (active->chunkFailure == 0)
                active->chunkFailure = step;
            return step;
        }
        // Only successful chunks are counted, and bytesTransferred mirrors the count for the
        // caller.
        active->bytes += length;
        file->bytesTransferred = static_cast<std::int32_t>(active->bytes);
        return 0;
    });
}

extern "C" TW_ResultType TW_FileRead(sFileObject* file, unsigned char* buffer, unsigned int* xBytes)
{
    InterfaceCall call("TW_FileRead");
    call.Declare("xBytes", xBytes);
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        RequireNotNull(file, "file");
        RequireNotNull(xBytes, "xBytes");
        std::optional<FileTransfer>& active = ActiveTransfer();
        // Every device file that opened for reading reads: its images and sounds too, which
        // the device lists as its files.
        if (!active || active->object != file || active->mode != eFileModeRead ||
            !IsDeviceFileType(active->type))
            return 38;
        // Never more than one device piece, nor past the header's count.
        unsigned long length = std::min<std::uint64_t>(
            {*xBytes, active->chunkSize, static_cast<std::uint64_t>(kMostBytes - active->bytes)});
        // A null buffer is allowed only when the read length has been cut to 0.
        if (length > 0)
            RequireNotNull(buffer, "buffer");
        eResult = ActiveDevice()->FileRead(length, buffer);
        const TW_ResultType step = getResult(eResult);
        if (step != 0)
            return step;
        // The count grows by the length after FileRead, which is also what *xBytes reports.
        active->bytes += static_cast<std::int64_t>(length);
        file->bytesTransferred = static_cast<std::int32_t>(active->bytes);
        *xBytes = static_cast<unsigned int>(length);
        return 0;
    });
}

extern "C" TW_ResultType TW_FileClose(sFileObject* file)
{
    InterfaceCall call("TW_FileClose");
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        RequireNotNull(file, "file");
        std::optional<FileTransfer>& active = ActiveTransfer();
        // A second close, a spent object, one the interface did not open.
        if (!active || active->object != file)
            return 20;
        // The transfer ends here whatever follows: its collected text too.
        const FileTransfer transfer = std::move(*active);
        // The slot is emptied before any device call, so a close that fails or raises still ends
        // the transfer.
        active.reset();
        std::string cxfText;
        // The swap leaves CxfData empty for the next transfer.
        cxfText.swap(CxfData());

        TW_ResultType step = 0;
        if (IsBootLoaderType(transfer.type)) {
            // Only a complete download is flashed.
            if (transfer.chunkFailure != 0)
                return transfer.chunkFailure;
            // A download with no successful chunk raises 0x3005 instead of flashing.
            if (transfer.bytes == 0)
                TW_THROW(0x3005, "Nothing was downloaded to flash");
            // FlashData gets the file type and the total byte count that the downloads built up.
            eResult = ActiveDevice()->FlashData(static_cast<std::uint8_t>(transfer.type),
                                                static_cast<std::uint32_t>(transfer.bytes));
            step = getResult(eResult);
            if (step != 0)
                return step;
            // A handle of 0 marks the object as closed, on every path that succeeds.
            file->deviceHandle = 0;
            return 0;
        }
        if (transfer.type == eFileTypeFandeck) {
            // A fandeck close sends the collected text; it has no device file to close.
            step = CloseFandeckUpload(transfer, cxfText);
        } else {
            SelectHandle(transfer.handle);
            // The device is left as before the upload when any of it failed: a chunk, the close,
            // a step that raised.
            step = UndoneOnFailure(transfer.earlier, [&] {
                eResult = ActiveDevice()->FileClose();
                const TW_ResultType closed = getResult(eResult);
                // A chunk failure wins over a successful close, so the backup is restored. For
                // example, a raised chunk (3) plus a close result of 0 gives 3.
                return transfer.chunkFailure != 0 ? transfer.chunkFailure : closed;
            });
            // Sync images and reads record nothing. If recording fails, RecordUploadedFile is
            // given restore so it can undo the upload.
            if (step == 0 && transfer.mode == eFileModeWrite && transfer.type != eFileTypeSyncImage)
                // An upload without its record is not whole: it is undone.
                step = RecordUploadedFile(static_cast<std::uint16_t>(transfer.type), transfer.record.FileID,
                                          transfer.record.SKU, transfer.record.Description,
                                          transfer.record.VersionString,
                                          [&] { return transfer.earlier.restore(); });
        }
        if (step != 0)
            return step;
        file->deviceHandle = 0;
        return 0;
    });
}
