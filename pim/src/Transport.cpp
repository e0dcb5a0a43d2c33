// USB transport: finds the colorimeter by vendor and product id, opens it
// exclusively and carries command frames over vendor control requests, one
// request per frame byte.

#include "Internal.h"

#include "qnd/usb/Usb.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Owns the opened device; deleting the handle releases the device object through the unique_ptr.
struct PimUSBDevice
{
    std::unique_ptr<qnd::usb::Device> device;
};

namespace pim {
namespace {

// The timeout in milliseconds used by the timed variants; the untimed ones pass 0 to the USB
// layer.
constexpr unsigned kTimeoutMs = 65535;
// Each busy result is followed by a one-second pause, so a held device is waited for for at most
// about five seconds.
constexpr int kOpenAttempts = 5;
constexpr std::uint32_t kPathBufferSize = 512;

// Platform statuses the transport prints by name (the system's one status mapping
// gives them: qnd::usb::ToPlatformStatus).
constexpr std::uint32_t kStatusTimeout = 0xE0004051;
constexpr std::uint32_t kStatusStalled = 0xE000404F;
constexpr std::uint32_t kStatusOverrun = 0xE00002E8;
constexpr std::uint32_t kStatusNotResponding = 0xE00002ED;
constexpr std::uint32_t kStatusBadArgument = 0xE00002C2;
constexpr std::uint32_t kStatusExclusiveAccess = 0xE00002C5;

std::uint32_t PlatformStatus(int usbStatus)
{
    return std::uint32_t(qnd::usb::ToPlatformStatus(usbStatus));
}

// Statuses not in the named list are split into their top 6 bits, the next 12 and the low 14. For
// example, 0x04008003 prints as system 0x01, sub 0x002, code 0x0003.
void PrintStatus(std::uint32_t status)
{
    // The statuses this library names; the texts are the USB layer's.
    constexpr std::uint32_t kNamed[] = {kStatusTimeout,       kStatusStalled,     kStatusOverrun,
                                        kStatusNotResponding, kStatusBadArgument, kStatusExclusiveAccess};
    const bool named = std::find(std::begin(kNamed), std::end(kNamed), status) != std::end(kNamed);
    if (named)
        std::printf("%s\n", qnd::usb::PlatformStatusText(status));
    else
        std::printf("Unknown USB error: 0x%08X - system: 0x%02X sub: 0x%03X code: 0x%04X\n", status,
                    (status >> 26) & 0x3F, (status >> 14) & 0xFFF, status & 0x3FFF);
    // Flushing shows the message at once even when stdout is buffered.
    std::fflush(stdout);
}

// A "master port" holds the list of matching devices its open found; the
// iterator names the same record. Closing the port forgets the list.
struct PortTable
{
    // Guards both ports and next, which MacUSBOpen, MacUSBOpenDeviceTO and MacUSBClose reach from
    // any thread.
    std::mutex mutex;
    std::map<std::uint32_t, std::vector<qnd::usb::DeviceInfo>> ports;
    // Numbering starts at 1 because MacUSBClose treats port 0 as no port.
    std::uint32_t next = 1;
};
PortTable& Ports()
{
    // A function-local static is built on first use, so the table exists before any open reaches
    // it.
    static PortTable table;
    return table;
}

// Each frame byte goes out as the request code of its own vendor IN control transfer, 0xC2 (device
// to host, vendor, endpoint recipient). wValue is the byte's position and wIndex is frame[0] as a
// signed byte minus that position. Only the reply of the last transfer is kept.
std::int32_t SendFrame(PimUSBDevice* device, const std::uint8_t* frame, std::int32_t length,
                       std::uint8_t* reply, std::uint16_t* replyLength, bool withTimeouts)
{
    if (!device || !device->device || !frame)
        return -1;
    // Frames are 2 to 6 bytes long.
    if (length < 2 || length > 6)
        return -1;
    std::uint8_t buffer[8] = {};
    int transferred = 0;
    for (int i = 0; i < length; ++i) {
        std::memset(buffer, 0, sizeof buffer);
        transferred = 0;
        // frame[0] 5 at position 2 gives wIndex 3; frame[0] 1 at position 3 gives -2, sent as
        // 0xFFFE.
        const auto index = std::uint16_t(std::int8_t(frame[0]) - i);
        const int rc = device->device->controlTransfer(0xC2, frame[i], std::uint16_t(i), index, buffer, 8,
                                                       withTimeouts ? kTimeoutMs : 0, &transferred);
        if (rc != qnd::usb::kSuccess) {
            const std::uint32_t status = PlatformStatus(rc);
            // Only the timed variant prints the status; both return it.
            if (withTimeouts)
                PrintStatus(status);
            return std::int32_t(status);
        }
    }
    // Byte 1 counts the data bytes; the 8-byte reply holds at most 6 of them.
    std::uint16_t count = transferred >= 2 ? buffer[1] : 0;
    count = std::min<std::uint16_t>(count, 6);
    // The count is also limited to the bytes actually received: 5 transferred with buffer[1] = 6
    // gives min(6, 6) = 6, then min(6, 3) = 3.
    if (transferred >= 2)
        count = std::min<std::uint16_t>(count, std::uint16_t(transferred - 2));
    else
        count = 0;
    if (reply)
        std::memcpy(reply, buffer + 2, count);
    if (replyLength)
        *replyLength = count;
    return 0;
}

// Frames and replies at trace level, so that a user's log can become test data.
void LogExchange(const std::uint8_t* frame, std::int32_t length, const std::uint8_t* reply,
                 const std::uint16_t* replyLength, PimResult result)
{
    // Frames outside 0 to 6 bytes are not logged, which keeps the line within the bytes SendFrame
    // accepts.
    if (!frame || length < 0 || length > 6)
        return;
    std::string line = "[Pim] - frame";
    char hex[8];
    for (std::int32_t i = 0; i < length; ++i) {
        std::snprintf(hex, sizeof hex, " %02X", frame[i]);
        line += hex;
    }
    if (result != 0) {
        line += " -> result " + std::to_string(result) + "\n";
    } else {
        line += " -> reply";
        const std::uint16_t count = replyLength ? *replyLength : 0;
        for (std::uint16_t i = 0; reply && i < count && i < 6; ++i) {
            std::snprintf(hex, sizeof hex, " %02X", reply[i]);
            line += hex;
        }
        line += "\n";
    }
    // Written at level 0 through the USB layer's log.
    qnd::usb::Log(0, line);
}

// Keeps only the low 16 bits, as a signed value: kStatusTimeout becomes 0x4051 = 16465, while -1
// stays -1.
PimResult Truncate16(std::int32_t status)
{
    return PimResult(std::int16_t(std::uint16_t(std::uint32_t(status) & 0xFFFF)));
}

} // namespace
} // namespace pim

using namespace pim;

extern "C" {

// The ids are kept in globals: MacUSBOpen filters by vendor and IOInit_M takes the product from
// them.
void piSetProductInfo(uint32_t vendorId, uint32_t productId)
{
    gVendorID = vendorId;
    gProductID = productId;
}

// Always reports 1.
int32_t isIOUSBDeviceInterface182(void)
{
    return 1;
}

// Collects the matching devices into a new port record and returns that number as both iterator
// and master port. It succeeds even when nothing matches, so a missing device shows up only when
// MacUSBOpenDeviceTO is called.
PimResult MacUSBOpen(uint32_t* iterator, uint32_t* masterPort, uint32_t productId)
{
    if (!iterator || !masterPort)
        return -1;
    // The bus lists devices in a stable order (bus number, then port chain).
    std::vector<qnd::usb::DeviceInfo> matching;
    // Ids beyond 16 bits match no device.
    if (gVendorID <= 0xFFFF && productId <= 0xFFFF)
        matching = qnd::usb::Bus::Get().enumerateMatching(static_cast<std::uint16_t>(gVendorID),
                                                          static_cast<std::uint16_t>(productId));
    auto& table = Ports();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::uint32_t port = table.next++;
    // Skips 0 after the counter wraps, since 0 means no port.
    if (port == 0)
        port = table.next++;
    table.ports[port] = std::move(matching);
    *masterPort = port;
    *iterator = port;
    return 0;
}

PimUSBDevice* MacUSBOpenDeviceTO(uint32_t iterator, uint32_t masterPort, uint32_t productId, uint16_t index,
                                 char* path, uint32_t pathLength)
{
    (void)masterPort;
    qnd::usb::DeviceInfo info;
    {
        auto& table = Ports();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.ports.find(iterator);
        if (it == table.ports.end() || index >= it->second.size())
            return nullptr;
        // The record is copied out so the lock is not held during the slow open below.
        info = it->second[index];
    }
    if (path && pathLength > 0) {
        // The platform path fits a 512-byte buffer; the caller's may be shorter.
        std::string text = info.hardwarePath.substr(0, kPathBufferSize - 1);
        const std::size_t n = std::min<std::size_t>(text.size(), pathLength - 1);
        std::memcpy(path, text.data(), n);
        path[n] = '\0';
    }
    // The path has already been copied when a product mismatch rejects the device.
    if (info.productId != productId)
        return nullptr;

    std::unique_ptr<qnd::usb::Device> device;
    int rc = qnd::usb::kErrorBusy;
    for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
        rc = qnd::usb::Bus::Get().open(info.hardwarePath, device);
        // Only a busy result is retried; success and other errors end the loop at once.
        if (rc != qnd::usb::kErrorBusy)
            break;
        // Another process holds it; it may be about to let go.
        CurrentClock().sleepMilliseconds(1000);
    }
    if (rc != qnd::usb::kSuccess || !device)
        return nullptr;
    // On a vendor mismatch the opened device is released as the unique_ptr goes out of scope.
    if (device->info().vendorId != gVendorID)
        return nullptr;
    auto handle = std::make_unique<PimUSBDevice>();
    handle->device = std::move(device);
    return handle.release();
}

PimUSBDevice* MacUSBOpenDevice(uint32_t iterator, uint32_t masterPort, uint32_t productId, uint16_t index,
                               char* path, uint32_t pathLength)
{
    return MacUSBOpenDeviceTO(iterator, masterPort, productId, index, path, pathLength);
}

PimResult MacUSBClose(uint32_t masterPort, PimUSBDevice* device)
{
    // The device is released even without a port, so that no claim outlives its context.
    std::unique_ptr<PimUSBDevice> owned(device);
    if (masterPort == 0)
        return 0;
    auto& table = Ports();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Erasing a port that is not in the table does nothing.
    table.ports.erase(masterPort);
    return 0;
}

PimResult MacUSBCloseTO(uint32_t masterPort, PimUSBDevice* device)
{
    return MacUSBClose(masterPort, device);
}

PimResult IOInitExTO(uint16_t index, uint32_t* masterPort, uint32_t* iterator, PimUSBDevice** device,
                     uint32_t productId, char* path, uint32_t pathLength)
{
    // Any null output pointer fails before anything is opened.
    if (!masterPort || !iterator || !device)
        return -1;
    *device = nullptr;
    if (MacUSBOpen(iterator, masterPort, productId) != 0)
        return -1;
    *device = MacUSBOpenDeviceTO(*iterator, *masterPort, productId, index, path, pathLength);
    if (!*device) {
        // Nothing stays held by an open that failed.
        MacUSBClose(*masterPort, nullptr);
        *masterPort = 0;
        *iterator = 0;
        return -1;
    }
    return 0;
}

PimResult IOInitEx(uint16_t index, uint32_t* masterPort, uint32_t* iterator, PimUSBDevice** device,
                   uint32_t productId, char* path, uint32_t pathLength)
{
    return IOInitExTO(index, masterPort, iterator, device, productId, path, pathLength);
}

int32_t piSendGetUSBDataTO(PimUSBDevice* device, const uint8_t* frame, int32_t length, uint8_t* reply,
                           uint16_t* replyLength)
{
    // The timed variant prints failures; piSendGetUSBData stays silent and passes no timeout.
    return SendFrame(device, frame, length, reply, replyLength, true);
}

int32_t piSendGetUSBData(PimUSBDevice* device, const uint8_t* frame, int32_t length, uint8_t* reply,
                         uint16_t* replyLength)
{
    return SendFrame(device, frame, length, reply, replyLength, false);
}

PimResult IOSendGetDataExTO(PimUSBDevice* device, uint32_t port, const uint8_t* frame, int32_t length,
                            uint8_t* reply, uint16_t* replyLength)
{
    (void)port;
    if (!device)
        return -1;
    // The port argument is ignored, and the 32-bit status is cut to 16 bits as a PimResult.
    return Truncate16(piSendGetUSBDataTO(device, frame, length, reply, replyLength));
}

PimResult IOSendGetDataEx(PimUSBDevice* device, uint32_t port, const uint8_t* frame, int32_t length,
                          uint8_t* reply, uint16_t* replyLength)
{
    (void)port;
    if (!device)
        return -1;
    return Truncate16(piSendGetUSBData(device, frame, length, reply, replyLength));
}

int32_t VendorRequestTO(PimUSBDevice* device, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t data[8])
{
    if (!device || !device->device || !data)
        return -1;
    // A single 8-byte vendor IN transfer, with request, value and index taken as given.
    const int rc = device->device->controlTransfer(0xC2, request, value, index, data, 8, kTimeoutMs);
    return rc == qnd::usb::kSuccess ? 0 : std::int32_t(PlatformStatus(rc));
}

int32_t VendorRequest(PimUSBDevice* device, uint8_t request, uint16_t value, uint16_t index, uint8_t data[8])
{
    if (!device || !device->device || !data)
        return -1;
    const int rc = device->device->controlTransfer(0xC2, request, value, index, data, 8, 0);
    return rc == qnd::usb::kSuccess ? 0 : std::int32_t(PlatformStatus(rc));
}

int32_t AnchorWriteTO(PimUSBDevice* device, uint16_t address, uint16_t length, uint8_t* data)
{
    if (!device || !device->device || (!data && length > 0))
        return -1;
    // A host-to-device vendor transfer (0x40) with request 0xA0, wValue address and wIndex 0;
    // length 0 with null data is allowed.
    const int rc = device->device->controlTransfer(0x40, 0xA0, address, 0, data, length, kTimeoutMs);
    return rc == qnd::usb::kSuccess ? 0 : std::int32_t(PlatformStatus(rc));
}

int32_t AnchorWrite(PimUSBDevice* device, uint16_t address, uint16_t length, uint8_t* data)
{
    if (!device || !device->device || (!data && length > 0))
        return -1;
    const int rc = device->device->controlTransfer(0x40, 0xA0, address, 0, data, length, 0);
    return rc == qnd::usb::kSuccess ? 0 : std::int32_t(PlatformStatus(rc));
}

PimResult ConfigureAnchorDeviceTO(PimUSBDevice* device)
{
    if (!device || !device->device)
        return -1;
    qnd::usb::Device& usb = *device->device;
    std::uint8_t descriptor[18] = {};
    int got = 0;
    // GET_DESCRIPTOR (device): bNumConfigurations is its last byte.
    if (usb.controlTransfer(0x80, 6, 0x0100, 0, descriptor, sizeof descriptor, kTimeoutMs, &got) != 0 ||
        got < 18 || descriptor[17] == 0)
        return -1;
    std::uint8_t config[9] = {};
    got = 0;
    // bConfigurationValue is byte 5 of the configuration descriptor, so at least 6 bytes must
    // arrive.
    if (usb.controlTransfer(0x80, 6, 0x0200, 0, config, sizeof config, kTimeoutMs, &got) != 0 || got < 6)
        return -1;
    // SET_CONFIGURATION with the value the first configuration names.
    if (usb.controlTransfer(0x00, 9, config[5], 0, nullptr, 0, kTimeoutMs) != 0)
        return -1;
    return 0;
}

PimResult ConfigureAnchorDevice(PimUSBDevice* device)
{
    return ConfigureAnchorDeviceTO(device);
}

void* DealWithInterface(uint32_t interfaceService)
{
    (void)interfaceService;
    // Always returns null.
    return nullptr;
}

PimResult IOInit_M(DeviceContext* ctx, uint16_t index)
{
    if (!ctx)
        return -1;
    // A device still held by this context would stay claimed for good.
    if (ctx->usbDevice || ctx->masterPort)
        IOClose_M(ctx);
    const std::uint32_t productId = gProductID;
    std::uint32_t port = 0;
    std::uint32_t iterator = 0;
    PimUSBDevice* device = nullptr;
    // On failure the context has already been closed by the step above and keeps its cleared
    // fields.
    if (IOInitExTO(index, &port, &iterator, &device, productId, ctx->devicePath, PIM_DEVICE_PATH_SIZE) != 0)
        return -1;
    ctx->masterPort = port;
    ctx->deviceIterator = iterator;
    ctx->usbDevice = device;
    return 0;
}

PimResult IOClose_M(DeviceContext* ctx)
{
    // A null context counts as closed and returns success.
    if (!ctx)
        return 0;
    MacUSBClose(ctx->masterPort, ctx->usbDevice);
    ctx->masterPort = 0;
    ctx->deviceIterator = 0;
    ctx->usbDevice = nullptr;
    // connectionWord is cleared with the rest of the connection state, so a later call sees no
    // connection.
    ctx->connectionWord = 0;
    return 0;
}

PimResult IOSendGetData_M(DeviceContext* ctx, uint32_t port, const uint8_t* frame, int32_t length,
                          uint8_t* reply, uint16_t* replyLength)
{
    (void)port;
    // Without an open device the frame is not sent and not logged.
    if (!ctx || !ctx->usbDevice)
        return kPimErrNotOpen;
    const PimResult result =
        Truncate16(piSendGetUSBDataTO(ctx->usbDevice, frame, length, reply, replyLength));
    // Every exchange is logged, failures included, with the 16-bit result.
    LogExchange(frame, length, reply, replyLength, result);
    return result;
}

// The serial transport of other platforms: no serial support behind it.
PimResult IOSendData_M(DeviceContext*, const uint8_t*, int32_t)
{
    return -1;
}
PimResult IOClearBuffer_M(DeviceContext*)
{
    return -1;
}
PimResult IOInitExisting_M(DeviceContext*, int64_t)
{
    return -1;
}
PimResult IOCloseExisting_M(DeviceContext*)
{
    return -1;
}
PimResult IOReturnHandle_M(DeviceContext*)
{
    // Always returns 0, unlike the other serial entries, which return -1.
    return 0;
}
void IOSetCommDebug_M(DeviceContext*, int32_t) {}
void IOSendSerialHeader_M(DeviceContext*) {}

} // extern "C"
