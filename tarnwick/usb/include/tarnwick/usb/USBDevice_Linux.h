/*
 * Declares the USBDevice implementation over the qnd::usb bus: the pipe operations from USBDevice,
 * plus ReadX, which also reports how many bytes arrived. One instance holds at most one opened
 * qnd::usb::Device, set by OpenDevice and dropped by Close. The hardware path of the last open
 * attempt is kept for GetDevicePath. mStopped records, per pipe, whether StopPipe ended that pipe
 * for good; it is guarded by mStopMutex and cleared on each open.
 */
#pragma once

#include "tarnwick/usb/USBDevice.h"

#include "qnd/usb/Usb.h"

#include <mutex>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

class USBDevice_Linux : public USBDevice
{
public:
    USBDevice_Linux(long vendorId, long productId);
    ~USBDevice_Linux() override;

    void Open(short index) override;
    void OpenPath(const std::string& path) override;
    void GetDevicePath(char* buffer, int size) override;
    void Close() override;
    void DeviceIo(short request, unsigned long value, unsigned long index, char directionIn,
                  ByteVector& data) override;
    void Abort(Byte pipe) override;
    void Read(Byte pipe, ByteVector& buffer, const USBTimeoutType& timeout) override;
    void ReadUnknownSize(Byte pipe, std::list<ByteVector>& chunks, std::size_t chunkSize,
                         const USBTimeoutType& timeout) override;
    void Write(Byte pipe, const ByteVector& data, const USBTimeoutType& timeout) override;
    bool CmdType1(ByteVector command, unsigned long commandLength, ByteVector& response,
                  unsigned long& responseLength, const USBTimeoutType& timeout) override;
    void StopPipe(Byte pipe) override;

    // Like Read, but returns the byte count, which is 0 whenever the transfer failed.
    virtual unsigned long ReadX(Byte pipe, ByteVector& buffer, const USBTimeoutType& timeout);

    static std::vector<qnd::usb::DeviceInfo> GetMatchingDevices(long vendorId, long productId);
    static std::string GetErrorDescription(std::uint32_t code);
    static bool IsRunningUsbBugFreeOSVersion() { return true; }

private:
    bool IsOpen() const { return mDevice != nullptr; }
    void OpenDevice(const qnd::usb::DeviceInfo& info);
    void ResetDataToggleBitOnDevice(Byte pipe);
    // One transfer; returns the count moved and the qnd::usb status in `status`.
    unsigned long Transfer(Byte pipe, std::uint8_t* data, std::size_t length, const USBTimeoutType& timeout,
                           bool withTimeout, int& status);
    void Dump(const std::uint8_t* data, std::size_t length) const;
    std::uint32_t Reference() const;

    // Kept wide but compared as 16-bit values against the opened device's ids.
    long long mVendorId;
    long long mProductId;
    std::unique_ptr<qnd::usb::Device> mDevice;
    std::string mDevicePath;
    std::mutex mStopMutex;
    // Indexed directly by pipe number, 0 to 3; only pipes 1 to 3 are ever set.
    bool mStopped[4] = {false, false, false, false};
};

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
