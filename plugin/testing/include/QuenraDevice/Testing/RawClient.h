/*
 * A blocking, byte-level hub client and a connection-churn helper built on it. RawClient owns one
 * TCP descriptor: the constructor connects, or an already made descriptor is adopted. Packet and
 * AckRecord build wire bytes that send writes. Bytes read back collect in mBuffer until
 * Protocol::Create can cut a whole packet from its front, so partial reads carry over between
 * receive calls. ConnectionChurn runs threads that each open and drop RawClients in a loop until
 * it is destroyed.
 */
#pragma once

// A hub client at the byte level, blocking, for tests, the fuzzer and the benchmark:
// writes any header form and reads what the hub sends back.

#include "qnd/protocol/Acknowledgement.h"
#include "qnd/protocol/Protocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

class RawClient
{
public:
    // Holds received bytes not yet parsed; receive hands it to Protocol::Create, which takes
    // packets from its front.
    struct Buffer
    {
        std::vector<std::uint8_t> bytes;
        const std::uint8_t* readOnlyBytes() const { return bytes.data(); }
        std::size_t length() const { return bytes.size(); }
        void removeFirstBytes(std::size_t n) { bytes.erase(bytes.begin(), bytes.begin() + long(n)); }
        void clear() { bytes.clear(); }
    };

    // `host`: an IPv4 address.
    explicit RawClient(int port, const char* host = "127.0.0.1")
    {
        mFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        ::inet_pton(AF_INET, host, &address.sin_addr);
        // A failed connect leaves mFd at -1, which connected() reports and which write, receive
        // and waitForEnd treat as no connection.
        if (::connect(mFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(mFd);
            mFd = -1;
        }
        // Nagle is turned off so that each small packet leaves at once rather than waiting to be
        // merged with the next.
        const int one = 1;
        if (mFd >= 0)
            ::setsockopt(mFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    // Takes over `descriptor`, a connection made elsewhere (from another network namespace);
    // -1: none.
    struct Adopt
    {
    };
    // The empty Adopt tag tells this constructor apart from the connecting one; the descriptor is
    // closed by this object from then on.
    RawClient(Adopt, int descriptor) : mFd(descriptor) {}
    ~RawClient()
    {
        if (mFd >= 0)
            ::close(mFd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return mFd >= 0; }
    int fd() const { return mFd; }
    void close()
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = -1;
    }

    void write(const void* data, std::size_t length)
    {
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        while (length > 0 && mFd >= 0) {
            // MSG_NOSIGNAL keeps a write to a connection the hub closed from raising SIGPIPE in
            // the test process. An error or a zero-byte send ends the write silently with the rest
            // unsent.
            const ssize_t n = ::send(mFd, bytes, length, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes += n;
            length -= std::size_t(n);
        }
    }
    void send(const std::vector<std::uint8_t>& bytes) { write(bytes.data(), bytes.size()); }

    // One packet; a version-3 header carries `timestamp`.
    static std::vector<std::uint8_t> Packet(unsigned version, std::uint32_t type, std::uint32_t notification,
                                            const std::string& payload, std::uint64_t timestamp,
                                            std::uint32_t pid = 0)
    {
        std::uint8_t header[Protocol::kMaxHeaderSize];
        const std::size_t size =
            Protocol::EncodeHeader(header, payload.size(), version, type, notification, pid, timestamp);
        std::vector<std::uint8_t> out(header, header + size);
        out.insert(out.end(), payload.begin(), payload.end());
        // A version-1 packet is followed by four zero bytes after its payload.
        if (version == 1)
            out.insert(out.end(), 4, 0);
        return out;
    }
    void sendPacket(unsigned version, std::uint32_t type, std::uint32_t notification,
                    const std::string& payload, std::uint64_t timestamp = Protocol::Now())
    {
        // The header's pid is this process's id, so the hub sees the sender as the test process.
        send(Packet(version, type, notification, payload, timestamp, static_cast<std::uint32_t>(getpid())));
    }

    static std::string AckRecord(std::int32_t clientType, std::int32_t pid, const std::string& identifier,
                                 const std::string& name)
    {
        return qnd::protocol::EncodeAcknowledgement({clientType, pid, identifier, name});
    }
    void sendAck(std::int32_t clientType, const std::string& identifier, const std::string& name,
                 unsigned version = 3, std::int32_t pid = getpid())
    {
        sendPacket(version, Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone,
                   AckRecord(clientType, pid, identifier, name));
    }

    // The next packet, or null after `seconds` or when the hub closed the connection.
    std::unique_ptr<Protocol> receive(double seconds = 5.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            // Parsing comes before polling: a second packet that arrived in the same read as the
            // first is returned without waiting on the socket.
            if (auto packet = Protocol::Create(&mBuffer))
                return packet;
            // The poll timeout is recomputed each pass. With seconds = 5 and 4.2 s already spent,
            // the next poll waits at most 800 ms.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || mFd < 0)
                return nullptr;
            pollfd p{mFd, POLLIN, 0};
            // A timeout or a failed poll loops back, and the deadline check above then returns
            // null.
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            std::uint8_t chunk[65536];
            const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
            // Zero bytes means the hub closed the connection; a read error ends the wait the same
            // way.
            if (n <= 0)
                return nullptr;
            mBuffer.bytes.insert(mBuffer.bytes.end(), chunk, chunk + n);
        }
    }

    // True when the hub closes the connection within `seconds`; what arrives before is dropped.
    bool waitForEnd(double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        // Buffered bytes are dropped so that a later receive does not return packets sent before
        // the close.
        mBuffer.bytes.clear();
        while (mFd >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0)
                continue;
            std::uint8_t chunk[65536];
            const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
            // EINTR and EAGAIN keep waiting; any other error, such as a reset, counts as the end.
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                return true;
        }
        // Reached when no descriptor is held, which counts as already ended.
        return true;
    }

    // True when nothing arrives within `seconds`.
    bool quiet(double seconds)
    {
        // Bytes already buffered count as something arrived, even if they do not yet form a
        // packet.
        if (!mBuffer.bytes.empty())
            return false;
        pollfd p{mFd, POLLIN, 0};
        // The timeout is given in milliseconds: 0.25 seconds polls for 250 ms.
        return ::poll(&p, 1, int(seconds * 1000)) == 0;
    }

private:
    int mFd = -1;
    Buffer mBuffer;
};

// One user's connection churn: threads that connect to the hub and close at once, over and
// over, until the object goes.
class ConnectionChurn
{
public:
    explicit ConnectionChurn(int port, int threads = 4)
    {
        for (int i = 0; i < threads; ++i)
            mThreads.emplace_back([this, port] {
                while (!mStop) {
                    // Each pass connects and, at the end of the loop body, the destructor closes
                    // the connection at once.
                    RawClient client(port);
                    ++mChurned;
                }
            });
    }
    ~ConnectionChurn()
    {
        // The threads check mStop at the top of each pass, so each one finishes its current
        // connection before join returns.
        mStop = true;
        for (std::thread& thread : mThreads)
            thread.join();
    }
    ConnectionChurn(const ConnectionChurn&) = delete;
    ConnectionChurn& operator=(const ConnectionChurn&) = delete;

    // Connections made so far.
    long churned() const { return mChurned; }

private:
    std::atomic<bool> mStop{false};
    std::atomic<long> mChurned{0};
    std::vector<std::thread> mThreads;
};
