/*
 * Encodes and decodes the simulation bus's messages and carries them over a Unix stream socket. A
 * Writer starts every body with a one-byte type and a 32-bit id, then appends fields
 * little-endian, with strings and byte blocks prefixed by a 32-bit length. A Reader walks a
 * received body with a cursor; the first failed read clears its ok flag, so every later read fails
 * too and callers can test once at the end. WriteReply and ReadReply fix the reply layout: status,
 * text, data, device count, then the devices. WriteFrame and ReadFrame add and strip a 4-byte
 * little-endian length, so each body arrives whole.
 */
#include "qnd/usb/SimProtocol.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace qnd::usb::simproto {

// Type then id is the header that Reader's constructor reads back, so the id always sits at bytes
// 1 to 4 of a body.
Writer::Writer(Type type, std::uint32_t id)
{
    u8(static_cast<std::uint8_t>(type));
    u32(id);
}

Writer& Writer::u8(std::uint8_t value)
{
    mBody.push_back(value);
    return *this;
}

Writer& Writer::u16(std::uint16_t value)
{
    mBody.push_back(static_cast<std::uint8_t>(value));
    mBody.push_back(static_cast<std::uint8_t>(value >> 8));
    return *this;
}

// Least significant byte first: 0x01020304 goes out as 04 03 02 01.
Writer& Writer::u32(std::uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        mBody.push_back(static_cast<std::uint8_t>(value >> shift));
    return *this;
}

Writer& Writer::i32(std::int32_t value)
{
    return u32(static_cast<std::uint32_t>(value));
}

Writer& Writer::string(const std::string& value)
{
    // A longer string is cut to kMaxStringLength bytes, which keeps it within the limit
    // Reader::string checks on the other side.
    const std::size_t length = std::min<std::size_t>(value.size(), kMaxStringLength);
    return block(reinterpret_cast<const std::uint8_t*>(value.data()), length);
}

// With length 0 only the prefix is written and data is not touched, which is how IN transfers send
// an empty block.
Writer& Writer::block(const std::uint8_t* data, std::size_t length)
{
    u32(static_cast<std::uint32_t>(length));
    if (length > 0)
        mBody.insert(mBody.end(), data, data + length);
    return *this;
}

Writer& Writer::device(const DeviceInfo& info)
{
    u16(info.vendorId).u16(info.productId).u16(info.release).u8(info.deviceClass);
    return string(info.serial)
        .string(info.product)
        .string(info.manufacturer)
        .string(info.hardwarePath)
        .string(info.parentPath);
}

Reader::Reader(const std::vector<std::uint8_t>& body) : mBody(body)
{
    std::uint8_t type = 0;
    // A body shorter than five bytes leaves mType at its default and the reader not ok.
    if (u8(type) && u32(mId))
        mType = static_cast<Type>(type);
}

bool Reader::take(std::size_t count, const std::uint8_t*& bytes)
{
    // Written as count > size - offset, not offset + count > size, so a huge count cannot wrap;
    // the offset never passes the size, so the subtraction cannot underflow. Once mOk is false,
    // even a zero-byte take fails.
    if (!mOk || count > mBody.size() - mOffset) {
        mOk = false;
        return false;
    }
    bytes = mBody.data() + mOffset;
    mOffset += count;
    return true;
}

bool Reader::u8(std::uint8_t& value)
{
    const std::uint8_t* bytes = nullptr;
    if (!take(1, bytes))
        return false;
    value = bytes[0];
    return true;
}

bool Reader::u16(std::uint16_t& value)
{
    const std::uint8_t* bytes = nullptr;
    if (!take(2, bytes))
        return false;
    value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
    return true;
}

bool Reader::u32(std::uint32_t& value)
{
    const std::uint8_t* bytes = nullptr;
    if (!take(4, bytes))
        return false;
    value = static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
            (static_cast<std::uint32_t>(bytes[2]) << 16) | (static_cast<std::uint32_t>(bytes[3]) << 24);
    return true;
}

bool Reader::i32(std::int32_t& value)
{
    std::uint32_t raw = 0;
    if (!u32(raw))
        return false;
    value = static_cast<std::int32_t>(raw);
    return true;
}

bool Reader::string(std::string& value)
{
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    if (!u32(length))
        return false;
    // The length is bounded before take, and the reader is marked bad, so a too-long string spoils
    // every later read as well.
    if (length > kMaxStringLength) {
        mOk = false;
        return false;
    }
    if (!take(length, bytes))
        return false;
    value.assign(reinterpret_cast<const char*>(bytes), length);
    return true;
}

bool Reader::block(std::vector<std::uint8_t>& value)
{
    std::uint32_t length = 0;
    const std::uint8_t* bytes = nullptr;
    if (!u32(length))
        return false;
    if (length > kMaxTransferLength) {
        mOk = false;
        return false;
    }
    if (!take(length, bytes))
        return false;
    value.assign(bytes, bytes + length);
    return true;
}

bool Reader::device(DeviceInfo& info)
{
    return u16(info.vendorId) && u16(info.productId) && u16(info.release) && u8(info.deviceClass) &&
           string(info.serial) && string(info.product) && string(info.manufacturer) &&
           string(info.hardwarePath) && string(info.parentPath);
}

void WriteReply(Writer& writer, const Reply& reply)
{
    writer.i32(reply.status).string(reply.text).block(reply.data.data(), reply.data.size());
    // Only the first kMaxDevices devices are written, the same limit ReadReply enforces.
    const std::size_t count = std::min<std::size_t>(reply.devices.size(), kMaxDevices);
    writer.u32(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i)
        writer.device(reply.devices[i]);
}

bool ReadReply(Reader& reader, Reply& reply)
{
    std::uint32_t count = 0;
    if (!reader.i32(reply.status) || !reader.string(reply.text) || !reader.block(reply.data) ||
        !reader.u32(count))
        return false;
    if (count > kMaxDevices)
        return false;
    // The resize comes only after count was bounded, so a large count from the socket cannot force
    // a large allocation.
    reply.devices.resize(count);
    for (auto& device : reply.devices) {
        if (!reader.device(device))
            return false;
    }
    return reader.finished();
}

namespace {

bool WriteAll(int fd, const std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error return instead of a SIGPIPE;
        // short sends loop until everything is out.
        const ssize_t written = send(fd, data, length, MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

bool ReadAll(int fd, std::uint8_t* data, std::size_t length)
{
    while (length > 0) {
        const ssize_t got = recv(fd, data, length, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed; a close part-way through a frame fails the whole read.
        if (got <= 0)
            return false;
        data += got;
        length -= static_cast<std::size_t>(got);
    }
    return true;
}

} // namespace

bool WriteFrame(int fd, const std::vector<std::uint8_t>& body)
{
    // An empty body is refused because ReadFrame treats length 0 as an error.
    if (body.empty() || body.size() > kMaxFrameLength)
        return false;
    const auto length = static_cast<std::uint32_t>(body.size());
    const std::uint8_t header[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                    static_cast<std::uint8_t>(length >> 16),
                                    static_cast<std::uint8_t>(length >> 24)};
    // One buffer, one send: frames written by several threads under one lock
    // never interleave, and a small frame goes out in one segment.
    std::vector<std::uint8_t> frame(header, header + 4);
    frame.insert(frame.end(), body.begin(), body.end());
    return WriteAll(fd, frame.data(), frame.size());
}

bool ReadFrame(int fd, std::vector<std::uint8_t>& body)
{
    std::uint8_t header[4];
    if (!ReadAll(fd, header, sizeof header))
        return false;
    const std::uint32_t length =
        static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
        (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
    // The length is bounded before the resize, so the header alone cannot ask for a huge buffer.
    if (length == 0 || length > kMaxFrameLength)
        return false;
    body.resize(length);
    return ReadAll(fd, body.data(), length);
}

UniqueFd ConnectUnix(const std::string& path)
{
    sockaddr_un address{};
    // sun_path must hold the path and its terminating NUL, so a path of exactly sizeof sun_path
    // bytes is refused; an empty path also reports ENAMETOOLONG.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return UniqueFd();
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return fd;
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved because resetting the descriptor may change it; callers get an empty
        // UniqueFd with connect's own error.
        const int error = errno;
        fd.reset();
        errno = error;
    }
    return fd;
}

} // namespace qnd::usb::simproto
