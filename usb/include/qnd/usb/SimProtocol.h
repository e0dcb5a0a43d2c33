#pragma once

// The wire protocol between the simulation bus server (qnd-usbsim) and its
// clients: the simulation back end of this library and the server's own
// command-line client.
//
// A Unix stream socket carries frames, both ways:
//
//   frame   := length:u32 body[length]          1 <= length <= kMaxFrameLength
//   body    := type:u8 id:u32 fields...
//
// All numbers are little-endian. A string or byte block is length:u32 followed
// by that many bytes (at most kMaxStringLength for a string, kMaxTransferLength
// for a block). A DeviceInfo is vendorId:u16 productId:u16 release:u16
// deviceClass:u8 serial product manufacturer hardwarePath parentPath (strings).
//
// Every request carries an id of the client's choosing; its one Reply carries
// the same id:
//
//   Reply   := status:i32 text:string data:block count:u32 DeviceInfo[count]
//
// with status a usb::Status, `text` a message (or a hardware path), `data`
// the bytes of an IN transfer and `count` (at most kMaxDevices) devices.
// Requests and their fields (the reply fields they fill in brackets):
//
//   Enumerate     -                                        [devices]
//   Subscribe     -       [devices present now; Event frames (id 0) follow]
//   Open          path:string                              [devices: the one]
//   Control       requestType:u8 request:u8 value:u16 index:u16 length:u16
//                 timeoutMs:u32 data:block (OUT)           [data (IN), text: count moved]
//   Transfer      endpoint:u8 length:u32 timeoutMs:u32 data:block (OUT)
//                                                          [data (IN), text: count moved]
//   Cancel, Resume, ClearHalt   endpoint:u8                -
//   Reset         -                                        -
//   Attach        model:string serial:string parent:string [text: hardware path]
//   Detach        device:string (hardware path or serial)  -
//   List          -                                        [text: one line per device]
//   Models        -                                        [text: one name per line]
//   Fault         device:string words:string (the fault's command-line form)  -
//   ClearFaults   device:string                            -
//   Scenario      device:string words:string (blank-separated)  [text: why refused]
//   Act           device:string verb:string words:string (blank-separated) data:block
//                                                          [text: answer or why refused, data]
//
//   Event         arrived:u8 DeviceInfo                    (server to client, id 0)
//
// A connection that opens a device owns it until it closes: the device
// requests (Control ... Reset) refer to that device, and a connection opens at
// most one. Transfers on one connection may overlap; replies then come in the
// order the transfers end. A frame that breaks these rules (bad length, unknown
// type, short or overlong fields) closes that connection and nothing else.

#include "qnd/UniqueFd.h"
#include "qnd/usb/Usb.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qnd::usb::simproto {

constexpr std::uint32_t kMaxTransferLength = 1u << 20; // 1 MiB
constexpr std::uint32_t kMaxStringLength = 4096;
constexpr std::uint32_t kMaxDevices = 1024;
constexpr std::uint32_t kMaxFrameLength = kMaxTransferLength + 64 * 1024;

enum class Type : std::uint8_t
{
    Enumerate = 1,
    Subscribe = 2,
    Open = 3,
    Control = 4,
    Transfer = 5,
    Cancel = 6,
    Resume = 7,
    ClearHalt = 8,
    Reset = 9,
    Attach = 20,
    Detach = 21,
    List = 22,
    Models = 23,
    Fault = 24,
    ClearFaults = 25,
    Scenario = 26,
    Act = 27,
    Reply = 128,
    Event = 129,
};

// Builds a frame body.
class Writer
{
public:
    Writer(Type type, std::uint32_t id);
    Writer& u8(std::uint8_t value);
    Writer& u16(std::uint16_t value);
    Writer& u32(std::uint32_t value);
    Writer& i32(std::int32_t value);
    Writer& string(const std::string& value); // cut to kMaxStringLength
    Writer& block(const std::uint8_t* data, std::size_t length);
    Writer& device(const DeviceInfo& info);
    const std::vector<std::uint8_t>& body() const { return mBody; }

private:
    std::vector<std::uint8_t> mBody;
};

// Reads a frame body with bounds checks: after the first failure every read
// fails and ok() is false.
class Reader
{
public:
    explicit Reader(const std::vector<std::uint8_t>& body);
    Type type() const { return mType; }
    std::uint32_t id() const { return mId; }
    bool u8(std::uint8_t& value);
    bool u16(std::uint16_t& value);
    bool u32(std::uint32_t& value);
    bool i32(std::int32_t& value);
    bool string(std::string& value);
    bool block(std::vector<std::uint8_t>& value);
    bool device(DeviceInfo& info);
    bool ok() const { return mOk; }
    // True when every byte was read and nothing failed.
    bool finished() const { return mOk && mOffset == mBody.size(); }

private:
    bool take(std::size_t count, const std::uint8_t*& bytes);

    const std::vector<std::uint8_t>& mBody;
    std::size_t mOffset = 0;
    bool mOk = true;
    Type mType = Type::Reply;
    std::uint32_t mId = 0;
};

struct Reply
{
    std::int32_t status = kSuccess;
    std::string text;
    std::vector<std::uint8_t> data;
    std::vector<DeviceInfo> devices;
};
void WriteReply(Writer& writer, const Reply& reply);
bool ReadReply(Reader& reader, Reply& reply);

// Whole frames on a stream socket. Both retry on EINTR. ReadFrame returns false
// at the end of the stream, on an error, and on a length outside the bounds.
bool WriteFrame(int fd, const std::vector<std::uint8_t>& body);
bool ReadFrame(int fd, std::vector<std::uint8_t>& body);

// A connected stream socket to `path`, close-on-exec; empty on failure (errno set).
UniqueFd ConnectUnix(const std::string& path);

} // namespace qnd::usb::simproto
