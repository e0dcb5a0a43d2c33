#pragma once

// The bottom layer of the SDK: one colour-matching device on USB, its pipes
// numbered as the interface lists its endpoints (0 control, 1 bulk in answers,
// 2 bulk out commands, 3 interrupt in event words).

#include "tarnwick/utilities/Loggable.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

using ByteVector = std::vector<std::uint8_t>;
using Byte = std::uint8_t;

// Milliseconds; 0xFFFFFFFF (or 0) waits without limit.
struct USBTimeoutType
{
    std::uint64_t noDataTimeout = 0xFFFFFFFF;
    std::uint64_t completionTimeout = 0xFFFFFFFF;
};

class USBDevice : public Orvesta::Utilities::Logging::Loggable
{
public:
    USBDevice() : Loggable("Tarnwick.LowLevel.USBDevice") {}
    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;
    ~USBDevice() override = default;

    virtual void Open(short index) = 0;
    // Opens the unit at this hardware path, wherever it now stands among the attached ones;
    // raises "No such device connected" when it is not attached: a handle bound to one unit
    // never reaches another.
    virtual void OpenPath(const std::string& path) = 0;
    virtual void GetDevicePath(char* buffer, int size) = 0;
    virtual void Close() = 0;
    virtual void DeviceIo(short request, unsigned long value, unsigned long index, char directionIn,
                          ByteVector& data) = 0;
    virtual void Abort(Byte pipe) = 0;
    virtual void Read(Byte pipe, ByteVector& buffer, const USBTimeoutType& timeout) = 0;
    virtual void ReadUnknownSize(Byte pipe, std::list<ByteVector>& chunks, std::size_t chunkSize,
                                 const USBTimeoutType& timeout) = 0;
    virtual void Write(Byte pipe, const ByteVector& data, const USBTimeoutType& timeout) = 0;
    virtual bool CmdType1(ByteVector command, unsigned long commandLength, ByteVector& response,
                          unsigned long& responseLength, const USBTimeoutType& timeout) = 0;
    // Ends every pending and later transfer on the pipe for good (until the
    // device is reopened): how the event thread is released before its join.
    virtual void StopPipe(Byte pipe) = 0;

    static std::shared_ptr<USBDevice> Instance(long vendorId, long productId);
    static unsigned short GetNumberOfDevices(long vendorId, long productId);
};

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
