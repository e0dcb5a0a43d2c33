/*
 * Carries out USB device access for the SDK on the qnd::usb bus. Open and OpenPath pick a unit
 * among the devices matching the vendor and product ids, by index or by hardware path, then
 * OpenDevice opens it, checks its ids and clears the stop flags. Write, ReadX, ReadUnknownSize and
 * CmdType1 all go through Transfer, which maps pipes to endpoints and uses interrupt transfers for
 * pipe 3 and bulk transfers otherwise. CmdType1 announces the command length with a vendor control
 * request, writes on pipe 2 and reads the answer from pipe 1. Most failures throw TW_THROW codes;
 * CmdType1 instead returns false for a refused announcement or a failed or rejected read.
 */
#include "tarnwick/usb/USBDevice_Linux.h"

#include "kl450/DeviceConstants.h"
#include "tarnwick/usb/UsbBus.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <boost/format.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

namespace {

// CmdType1 reads into a buffer this large and rejects any answer whose count reaches this size.
constexpr std::size_t kCommandReadSize = 0x20000; // one answer in one transfer

// Pipes in the interface's endpoint order.
int EndpointOf(Byte pipe)
{
    // Pipe 0 and any other number give -1, which Transfer reports as an invalid parameter and
    // Abort as a failed abort.
    switch (pipe) {
    case 1:
        return kl450::kAnswerEndpoint;
    case 2:
        return kl450::kCommandEndpoint;
    case 3:
        return kl450::kEventEndpoint;
    default:
        return -1;
    }
}

unsigned TimeoutMs(std::uint64_t ms)
{
    // 0xFFFFFFFF or more becomes 0, the no-limit value passed to the bus; for example, 5000 stays
    // 5000 ms.
    return ms >= 0xFFFFFFFFull ? 0u : static_cast<unsigned>(ms);
}

const char* RequestName(short request)
{
    // Only the low byte selects the name, so 0x0180 also logs as "Measure"; the name is used only
    // in log lines.
    switch (request & 0xFF) {
    case 0x80:
        return "Measure";
    case 0x81:
        return "ReadFlash";
    case 0x82:
        return "WriteFlash";
    case 0x83:
        return "EraseFlash";
    case 0x85:
        return "GetVersionString";
    case 0x86:
        return "GetFirmwareParameter";
    case 0x87:
        return "GetDeviceStatus";
    case 0x88:
        return "RAMDownload";
    case 0x89:
        return "FirmwareUpdate";
    case 0x8A:
        return "GetChipID";
    case 0x8D:
        return "SetIndicatorLED";
    case 0x8E:
        return "SimulateEvent";
    case 0x8F:
        return "GetInitializationParameter";
    default:
        return "unknwonCommand";
    }
}

std::string Describe(int usbStatus)
{
    // The qnd::usb status is first converted to its IOKit-style code, then that code's text is
    // returned.
    return LowLevel::GetErrorDescription(ToIOReturn(usbStatus));
}

} // namespace

USBDevice_Linux::USBDevice_Linux(long vendorId, long productId) : mVendorId(vendorId), mProductId(productId)
{
}

USBDevice_Linux::~USBDevice_Linux()
{
    // Errors during Close are swallowed so the destructor never throws.
    try {
        Close();
    } catch (...) {
    }
}

std::vector<qnd::usb::DeviceInfo> USBDevice_Linux::GetMatchingDevices(long vendorId, long productId)
{
    // The ids are truncated to 16 bits before the bus filters on them.
    return GetUsbBus().enumerateMatching(static_cast<std::uint16_t>(vendorId),
                                         static_cast<std::uint16_t>(productId));
}

std::string USBDevice_Linux::GetErrorDescription(std::uint32_t code)
{
    return LowLevel::GetErrorDescription(code);
}

std::uint32_t USBDevice_Linux::Reference() const
{
    // The low 32 bits of the device pointer, used only to tag log lines.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(mDevice.get()));
}

void USBDevice_Linux::OpenDevice(const qnd::usb::DeviceInfo& info)
{
    // Recorded before the open can fail, so after a failed attempt GetDevicePath reports the path
    // that was tried.
    mDevicePath = info.hardwarePath;
    std::unique_ptr<qnd::usb::Device> device;
    const int status = GetUsbBus().open(info.hardwarePath, device);
    if (status == qnd::usb::kErrorBusy)
        TW_THROW(0x1003, "Device already open by other process");
    if (status != qnd::usb::kSuccess || !device)
        TW_THROW(0x1003, "Unable to open device (" + Describe(status) + ")");
    // A device with the wrong ids is released when `device` goes out of scope, and this object
    // stays closed.
    if (device->info().vendorId != static_cast<std::uint16_t>(mVendorId) ||
        device->info().productId != static_cast<std::uint16_t>(mProductId))
        TW_THROW(0x1003, "Found unwanted device");
    {
        // The flags are cleared before the device is published, so a pipe that StopPipe ended on
        // an earlier open carries data again.
        std::lock_guard<std::mutex> lock(mStopMutex);
        std::fill(std::begin(mStopped), std::end(mStopped), false);
    }
    mDevice = std::move(device);
    log(kLogLevelTrace, boost::str(boost::format("Device opened: 0x%08X") % Reference()));
}

void USBDevice_Linux::Open(short index)
{
    // Any open device is closed first, so a failed reopen leaves the object closed.
    if (mDevice)
        Close();
    const auto devices = GetMatchingDevices(static_cast<long>(mVendorId), static_cast<long>(mProductId));
    const auto wanted = static_cast<std::uint16_t>(index);
    // The index is cast to 16 bits, so -1 becomes 65535 and misses. With two devices, -1 then
    // gives "No such device connected" because 2 > -1, while index 5 reaches the last throw.
    if (wanted < devices.size()) {
        OpenDevice(devices[wanted]);
        return;
    }
    const long count = static_cast<long>(devices.size());
    if (count == 0)
        TW_THROW(0x1001, "No devices connected");
    if (count > index)
        TW_THROW(0x1001, "No such device connected");
    TW_THROW(0x1001, "No device connected?!");
}

void USBDevice_Linux::OpenPath(const std::string& path)
{
    if (mDevice)
        Close();
    // Matched by exact hardware path; the unit's position in the list does not matter.
    for (const auto& info : GetMatchingDevices(static_cast<long>(mVendorId), static_cast<long>(mProductId)))
        if (info.hardwarePath == path) {
            OpenDevice(info);
            return;
        }
    TW_THROW(0x1001, "No such device connected: the device at " + path + " has left");
}

void USBDevice_Linux::GetDevicePath(char* buffer, int size)
{
    // A null buffer or a size of 0 or less writes nothing. With size 4 and a 10-character path, 3
    // characters and the terminator are written.
    if (buffer == nullptr || size <= 0)
        return;
    const std::size_t length = std::min(mDevicePath.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buffer, mDevicePath.data(), length);
    buffer[length] = '\0';
}

void USBDevice_Linux::Close()
{
    // Closing an already-closed device does nothing.
    if (!mDevice)
        return;
    // Every data pipe is aborted, and errors are ignored so the device is always released.
    for (Byte pipe : {1, 2, 3}) {
        try {
            Abort(pipe);
        } catch (...) {
        }
    }
    const std::uint32_t reference = Reference();
    mDevice.reset();
    log(kLogLevelTrace, boost::str(boost::format("Device closed: 0x%08X") % reference));
}

void USBDevice_Linux::StopPipe(Byte pipe)
{
    // With no device or an unmapped pipe, the call does nothing.
    if (!mDevice)
        return;
    const int endpoint = EndpointOf(pipe);
    if (endpoint < 0)
        return;
    std::lock_guard<std::mutex> lock(mStopMutex);
    // The flag is set under the same mutex Abort takes, so a concurrent Abort cannot resume the
    // endpoint after this cancel.
    mStopped[pipe] = true;
    mDevice->cancelTransfers(static_cast<std::uint8_t>(endpoint));
}

unsigned long USBDevice_Linux::Transfer(Byte pipe, std::uint8_t* data, std::size_t length,
                                        const USBTimeoutType& timeout, bool withTimeout, int& status)
{
    const int endpoint = EndpointOf(pipe);
    if (endpoint < 0) {
        status = qnd::usb::kErrorInvalidParam;
        return 0;
    }
    // withTimeout false passes 0 to the bus; ReadX does this for pipe 3, so event reads wait until
    // data arrives or the pipe is cancelled.
    const unsigned ms = withTimeout ? TimeoutMs(timeout.completionTimeout) : 0u;
    // The bus takes an int length, so longer buffers are capped at 0x7FFFFFFF bytes.
    const int capped = static_cast<int>(std::min<std::size_t>(length, 0x7FFFFFFF));
    int transferred = 0;
    if (pipe == 3)
        status =
            mDevice->interruptTransfer(static_cast<std::uint8_t>(endpoint), data, capped, &transferred, ms);
    else
        status = mDevice->bulkTransfer(static_cast<std::uint8_t>(endpoint), data, capped, &transferred, ms);
    // A negative count from the bus is reported as 0.
    return transferred < 0 ? 0 : static_cast<unsigned long>(transferred);
}

void USBDevice_Linux::Dump(const std::uint8_t* data, std::size_t length) const
{
    // Without the logging library, no hex line is formatted at all.
    if (!Loggable::IsLoggingLibraryPresent())
        return;
    std::string line;
    line.reserve(length * 3);
    char hex[4];
    for (std::size_t i = 0; i < length; ++i) {
        // Two hex digits, a space and the terminator exactly fill hex[4].
        std::snprintf(hex, sizeof(hex), "%02X ", data[i]);
        line += hex;
    }
    log(kLogLevelDetail, line);
}

void USBDevice_Linux::Write(Byte pipe, const ByteVector& data, const USBTimeoutType& timeout)
{
    if (!mDevice)
        TW_THROW(0x1002, "Device not open");
    log(kLogLevelTrace, boost::str(boost::format("Write %ld bytes...") % data.size()));
    // Transfer takes a mutable pointer, so the const input is copied.
    ByteVector copy(data);
    int status = qnd::usb::kSuccess;
    const unsigned long written = Transfer(pipe, copy.data(), copy.size(), timeout, true, status);
    // A partial write is a failed write: the device would wait for the rest.
    if (status == qnd::usb::kSuccess && written != data.size())
        status = qnd::usb::kErrorIo;
    log(kLogLevelTrace, boost::str(boost::format("\terr: %s") % Describe(status)));
    if (status != qnd::usb::kSuccess)
        TW_THROW(0x1006, "Device write failed (" + Describe(status) + ")");
    // Bytes are dumped only after a successful write.
    Dump(data.data(), data.size());
}

unsigned long USBDevice_Linux::ReadX(Byte pipe, ByteVector& buffer, const USBTimeoutType& timeout)
{
    if (!mDevice)
        TW_THROW(0x1002, "Device not open");
    log(kLogLevelTrace,
        boost::str(boost::format("Start read %ld bytes on pipe %d...") % buffer.size() % int(pipe)));
    int status = qnd::usb::kSuccess;
    const unsigned long count = Transfer(pipe, buffer.data(), buffer.size(), timeout, pipe != 3, status);
    log(kLogLevelTrace,
        boost::str(boost::format("\terr: %s - %ld bytes read with timeout %ld/%ld") % Describe(status) %
                   count % timeout.noDataTimeout % timeout.completionTimeout));
    // The bytes are dumped before the status check, so data from a failed transfer is still logged
    // before the buffer is zeroed.
    Dump(buffer.data(), std::min<std::size_t>(count, buffer.size()));
    if (status != qnd::usb::kSuccess) {
        // A broken transfer delivers nothing: half an event word must not read as one.
        std::fill(buffer.begin(), buffer.end(), 0);
        return 0;
    }
    return count;
}

void USBDevice_Linux::Read(Byte pipe, ByteVector& buffer, const USBTimeoutType& timeout)
{
    ReadX(pipe, buffer, timeout);
}

void USBDevice_Linux::ReadUnknownSize(Byte pipe, std::list<ByteVector>& chunks, std::size_t chunkSize,
                                      const USBTimeoutType& timeout)
{
    if (!mDevice)
        TW_THROW(0x1002, "Device not open");
    // The list always starts empty, and a chunk size of 0 leaves it empty.
    chunks.clear();
    if (chunkSize == 0)
        return;
    // Reads continue until a chunk comes back short or fails. With chunkSize 64, a 150-byte answer
    // yields 64, 64 and 22 bytes. A 128-byte answer needs a third read, which appends an empty
    // chunk when it returns nothing or fails.
    for (;;) {
        ByteVector chunk(chunkSize, 0);
        log(kLogLevelTrace, boost::str(boost::format("Read %ld bytes...") % chunkSize));
        int status = qnd::usb::kSuccess;
        const unsigned long count = Transfer(pipe, chunk.data(), chunk.size(), timeout, true, status);
        log(kLogLevelTrace,
            boost::str(boost::format("\terr: %s - %ld bytes read with timeout %ld/%ld") % Describe(status) %
                       count % timeout.noDataTimeout % timeout.completionTimeout));
        chunk.resize(std::min<std::size_t>(count, chunkSize));
        const bool shortChunk = chunk.size() < chunkSize;
        chunks.push_back(std::move(chunk));
        // A failed read ends the loop without throwing, and the bytes it did get remain as the
        // last chunk.
        if (status != qnd::usb::kSuccess || shortChunk)
            break;
    }
    for (const auto& chunk : chunks)
        Dump(chunk.data(), chunk.size());
}

void USBDevice_Linux::Abort(Byte pipe)
{
    if (!mDevice)
        TW_THROW(0x1002, "Device not open");
    const int endpoint = EndpointOf(pipe);
    {
        std::lock_guard<std::mutex> lock(mStopMutex);
        // For an unmapped pipe nothing is cancelled; the error is thrown only after the log line,
        // outside the lock.
        if (endpoint >= 0) {
            mDevice->cancelTransfers(static_cast<std::uint8_t>(endpoint));
            // A pipe stopped for good stays stopped: its reader is being released.
            if (!mStopped[pipe])
                mDevice->resumeTransfers(static_cast<std::uint8_t>(endpoint));
        }
    }
    log(kLogLevelTrace, boost::str(boost::format("Abort pipe %d") % int(pipe)));
    if (endpoint < 0)
        TW_THROW(0x1007, "Device abort failed");
    // The halt is cleared after cancelling; a failure here throws 0x100A.
    ResetDataToggleBitOnDevice(pipe);
}

void USBDevice_Linux::ResetDataToggleBitOnDevice(Byte pipe)
{
    if (!mDevice)
        TW_THROW(0x1002, "Device not open");
    const int endpoint = EndpointOf(pipe);
    const int status =
        endpoint < 0 ? qnd::usb::kErrorInvalidParam : mDevice->clearHalt(static_cast<std::uint8_t>(endpoint));
    log(kLogLevelTrace,
        boost::str(boost::format("ClearPipeStallBothEnds: 0x%08X (%d)") % Reference() % int(pipe)));
    if (status != qnd::usb::kSuccess)
        TW_THROW(0x100A, "ClearPipeStallBothEnds");
}

void USBDevice_Linux::DeviceIo(short request, unsigned long value, unsigned long index, char directionIn,
                               ByteVector& data)
{
    if (!mDevice)
        TW_THROW(0x1002, "Device not open");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::string line =
        boost::str(boost::format("ControlRequest '%s' (0x%02X") % RequestName(request) % (request & 0xFF));
    // OUT data is logged before the request and IN data after it, when the buffer holds the
    // answer.
    if (!directionIn && !data.empty()) {
        line += boost::str(boost::format(" '0x%02X") % int(data[0]));
        for (std::size_t i = 1; i < data.size(); ++i)
            line += boost::str(boost::format(" %02X") % int(data[i]));
        line += "'";
    }
    line += boost::str(boost::format(", %ld)") % data.size());
    log(kLogLevelTrace, line);
    // The 16-bit length field limits the transfer to the first 65535 bytes of a larger buffer.
    const std::uint16_t length = static_cast<std::uint16_t>(std::min<std::size_t>(data.size(), 0xFFFF));
    // 0xC0 and 0x40 are vendor requests to and from the device. value and index are truncated to
    // 16 bits, and this request always uses a fixed 5000 ms timeout instead of the caller's.
    const int status = mDevice->controlTransfer(
        directionIn ? 0xC0 : 0x40, static_cast<std::uint8_t>(request & 0xFF),
        static_cast<std::uint16_t>(value), static_cast<std::uint16_t>(index), data.data(), length, 5000);
    std::string result = boost::str(boost::format("\terr: %s") % Describe(status));
    if (directionIn && !data.empty()) {
        result += boost::str(boost::format(" - '0x%02X") % int(data[0]));
        for (std::size_t i = 1; i < data.size(); ++i)
            result += boost::str(boost::format(" %02X") % int(data[i]));
        result += "'";
    }
    log(kLogLevelTrace, result);
    if (status != qnd::usb::kSuccess)
        TW_THROW(0x1004, "Device IO failed (" + Describe(status) + ")");
}

bool USBDevice_Linux::CmdType1(ByteVector command, unsigned long commandLength, ByteVector& response,
                               unsigned long& responseLength, const USBTimeoutType& timeout)
{
    if (!mDevice)
        TW_THROW(0x1002, "Device not open");
    // Zeroed first so that early failures report 0. After a successful read it holds the count
    // even if the answer is then rejected.
    responseLength = 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Announce the command's length; a device that refused it would not read
    // the command as one, so the exchange fails here.
    const int announced = mDevice->controlTransfer(
        kl450::kAnnounceRequestType, kl450::kAnnounceRequest, static_cast<std::uint16_t>(commandLength >> 16),
        static_cast<std::uint16_t>(commandLength & 0xFFFF), nullptr, 0, TimeoutMs(timeout.completionTimeout));
    if (announced != qnd::usb::kSuccess) {
        log(kLogLevelTrace, "\terr: " + Describe(announced));
        return false;
    }
    // A failed write throws here instead of returning false.
    Write(2, command, timeout);
    ByteVector answer(kCommandReadSize, 0);
    log(kLogLevelTrace, boost::str(boost::format("Start read %ld bytes on pipe %d...") % answer.size() % 1));
    int status = qnd::usb::kSuccess;
    const unsigned long count = Transfer(1, answer.data(), answer.size(), timeout, true, status);
    log(kLogLevelTrace,
        boost::str(boost::format("\terr: %s - %ld bytes read with timeout %ld/%ld") % Describe(status) %
                   count % timeout.noDataTimeout % timeout.completionTimeout));
    Dump(answer.data(), std::min<std::size_t>(count, answer.size()));
    // A stalled answer pipe is cleared before failing, and the result of that clear is not
    // checked.
    if (status == qnd::usb::kErrorPipe)
        mDevice->clearHalt(kl450::kAnswerEndpoint); // so that the next command can be answered
    if (status != qnd::usb::kSuccess)
        return false; // a failed or partial transfer is no answer
    responseLength = count;
    // For example, an 80-byte answer with a 64-byte response buffer sets responseLength to 80,
    // copies nothing and returns false.
    if (count == 0 || count >= kCommandReadSize || count > response.size())
        return false; // nothing, or more than the caller's buffer holds
    std::copy(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(count), response.begin());
    return true;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
