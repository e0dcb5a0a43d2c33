#include "DeviceFileBackup.h"

#include "InterfaceState.h"
#include "TarnwickInternal.h"

#include "tarnwick/sdk/ErrorHandler.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {

// The device's own open modes (not TW_FileMode).
constexpr std::uint8_t kDeviceRead = 1;
constexpr std::uint8_t kDeviceWrite = 2;
constexpr TW_ResultType kNotThere = 34;
// A short breath between attempts: a device whose answer was lost may still be finishing.
constexpr std::chrono::milliseconds kBetweenAttempts{20};

// `step` once; a failure it raises is the best-effort step's failure (3), never the caller's.
template <typename Step> TW_ResultType Guarded(Step&& step)
{
    try {
        return step();
    } catch (...) {
        return 3;
    }
}

// One attempt at reading `name` whole.
TW_ResultType ReadWholeFile(const std::string& name, std::size_t readPiece, std::vector<std::uint8_t>& bytes)
{
    bytes.clear();
    auto device = ActiveDevice();
    TW_ResultType step = getResult(device->FileOpen(name.c_str(), kDeviceRead));
    if (step != 0)
        return step;
    std::vector<std::uint8_t> piece(std::max<std::size_t>(readPiece, 1));
    for (;;) {
        unsigned long length = piece.size();
        step = getResult(device->FileRead(length, piece.data()));
        if (step == 0 && length > piece.size())
            step = 16;
        if (step != 0) {
            // Not left open behind the failure: the next attempt opens it again.
            (void)Guarded([&] { return getResult(device->FileClose()); });
            return step;
        }
        if (length == 0)
            break;
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(length));
    }
    return getResult(device->FileClose());
}

} // namespace

bool WorthRetrying(TW_ResultType result)
{
    return result == 3 || result == 16 || result == 22;
}

TW_ResultType RetriedStep(const std::function<TW_ResultType()>& step)
{
    TW_ResultType result = 0;
    for (int attempt = 1;; ++attempt) {
        try {
            result = step();
        } catch (const TarnwickException& exception) {
            // A failed exchange is tried again; the device gone, a bad argument, are not.
            result = ErrorHandler::ExceptionNumberToErrorType(exception.GetErrorNumber());
            if (!WorthRetrying(result) || attempt >= kDeviceFileAttempts)
                throw;
        } catch (...) {
            result = 16;
            if (attempt >= kDeviceFileAttempts)
                throw;
        }
        if (!WorthRetrying(result) || attempt >= kDeviceFileAttempts)
            return result;
        std::this_thread::sleep_for(kBetweenAttempts);
    }
}

TW_ResultType WriteWholeFile(const std::string& name, const std::vector<std::uint8_t>& bytes,
                             std::size_t writePiece)
{
    auto device = ActiveDevice();
    TW_ResultType step = getResult(device->FileOpen(name.c_str(), kDeviceWrite));
    if (step != 0)
        return step;
    const std::size_t piece = std::max<std::size_t>(writePiece, 1);
    for (std::size_t offset = 0; offset < bytes.size(); offset += piece) {
        const std::size_t length = std::min(piece, bytes.size() - offset);
        step = getResult(device->FileWrite(length, bytes.data() + offset));
        if (step != 0) {
            (void)Guarded([&] { return getResult(device->FileClose()); });
            return step;
        }
    }
    return getResult(device->FileClose());
}

TW_ResultType WriteWholeFileRetried(const std::string& name, const std::vector<std::uint8_t>& bytes,
                                    std::size_t writePiece)
{
    return RetriedStep([&] { return WriteWholeFile(name, bytes, writePiece); });
}

TW_ResultType DeleteFileRetried(const std::string& name)
{
    const TW_ResultType result =
        RetriedStep([&] { return getResult(ActiveDevice()->FileDelete(name.c_str())); });
    return result == kNotThere ? 0 : result;
}

TW_ResultType ReadWholeFileRetried(const std::string& name, std::size_t readPiece,
                                   std::vector<std::uint8_t>& bytes)
{
    return RetriedStep([&] { return ReadWholeFile(name, readPiece, bytes); });
}

TW_ResultType SayMayBeDamaged(TW_ResultType result, const std::string& name)
{
    ErrorHandler::Instance()->SetLastError(
        -1, "after the failure, " + name +
                " could not be put back as it was: on the instrument it may be cut "
                "or empty");
    return result;
}

TW_ResultType DeviceFileBackup::Take(const std::string& name, std::size_t readPiece, std::size_t writePiece,
                                     DeviceFileBackup& backup)
{
    backup = DeviceFileBackup();
    std::vector<std::uint8_t> bytes;
    const TW_ResultType read = ReadWholeFileRetried(name, readPiece, bytes);
    if (read != 0 && read != kNotThere)
        return read; // not known whole: nothing may be written over it
    backup.mName = name;
    backup.mReadPiece = std::max<std::size_t>(readPiece, 1);
    backup.mWritePiece = std::max<std::size_t>(writePiece, 1);
    if (read == 0)
        backup.mBytes = std::move(bytes);
    return 0;
}

bool DeviceFileBackup::restore() const
{
    if (!taken())
        return true;
    try {
        const TW_ResultType deleted = DeleteFileRetried(mName);
        if (!mBytes)
            return deleted == 0;
        // A file the device has built in shows again once the one written over it is gone,
        // and takes none of the storage: written back, it would take its size.
        std::vector<std::uint8_t> showing;
        if (deleted == 0 && ReadWholeFileRetried(mName, mReadPiece, showing) == 0 && showing == *mBytes)
            return true;
        return WriteWholeFileRetried(mName, *mBytes, mWritePiece) == 0;
    } catch (...) {
        return false; // the device went, or the bytes could not be held: not put back
    }
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
