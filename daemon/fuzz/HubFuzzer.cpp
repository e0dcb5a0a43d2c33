// A hub fed by several raw clients at once. The input is a script of writes and closes
// over four connections (stream socket pairs; the hub's end is accepted as a client).
// Invariants: nothing crashes or leaks; whatever the hub sends any client is a clean
// stream of valid relay and notice packets; every closed connection leaves the list.

#include "DeviceServer.h"

#include "QuenraDevice/QNLog.h"
#include "qnd/protocol/Acknowledgement.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kClients = 4;

std::uint64_t FixedClock()
{
    return 1700000000;
}

struct Buffer
{
    std::vector<std::uint8_t> bytes;
    const std::uint8_t* readOnlyBytes() const { return bytes.data(); }
    std::size_t length() const { return bytes.size(); }
    void removeFirstBytes(std::size_t n) { bytes.erase(bytes.begin(), bytes.begin() + long(n)); }
    void clear() { bytes.clear(); }
};

// Reads what the hub sent `fd` and checks it packet by packet.
void CheckOutput(int fd, Buffer& buffer)
{
    std::uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0)
            break;
        buffer.bytes.insert(buffer.bytes.end(), chunk, chunk + n);
    }
    for (;;) {
        const std::size_t before = buffer.length();
        auto packet = Protocol::Create(&buffer);
        if (!packet) {
            if (before != 0 && buffer.length() == 0)
                std::abort(); // the hub wrote an invalid packet
            return;
        }
        const auto type = packet->GetType();
        // An acknowledgement record from the hub is only ever a refusal (no peer here can be
        // verified), and it must read as one.
        if (type == Protocol::kProtocolTypeAck) {
            qnd::protocol::Acknowledgement record;
            if (qnd::protocol::ParseAcknowledgement(packet->GetData(), packet->GetDataLength(), record) !=
                    qnd::protocol::AcknowledgementError::None ||
                !qnd::protocol::IsRefusal(record))
                std::abort();
            continue;
        }
        if (type != Protocol::kProtocolTypePost && type != Protocol::kProtocolTypeRateLimitingStarted &&
            type != Protocol::kProtocolTypeRateLimitingEnded)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QNLogSetOutputFile("/dev/null");
    Protocol::SetClock(&FixedClock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    boost::asio::io_context context;
    HubOptions options;
    static const QuenraDevice::HeldClock clock(1700000000.0);
    options.clock = &clock;
    options.daemonProcessId = 1;
    auto* server = new DeviceServer(context, options);
    server->setServiceManager(std::make_unique<ServiceManagerBase>());

    std::array<int, kClients> ends{};
    std::array<Buffer, kClients> received;
    for (int i = 0; i < kClients; ++i) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            std::abort();
        ends[i] = pair[0];
        Networking::Socket* client = server->socketCreateNewClientSocket(server, pair[1]);
        server->socketAccepted(server, client);
        client->release();
    }

    // Script: [op][length][bytes...]; op's low two bits pick the client, 0xFC and above close it.
    std::size_t at = 0;
    while (at + 2 <= size) {
        const int index = data[at] & 3;
        const bool close = data[at] >= 0xFC;
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        if (close) {
            if (ends[index] >= 0) {
                ::close(ends[index]);
                ends[index] = -1;
            }
        } else if (ends[index] >= 0 && length > 0) {
            if (::send(ends[index], data + at + 2, length, MSG_NOSIGNAL | MSG_DONTWAIT) < 0) {
                // The hub ends a connection whose stream it cannot read (an invalid packet).
                if (errno != EPIPE && errno != ECONNRESET)
                    std::abort();
                ::close(ends[index]);
                ends[index] = -1;
            }
        }
        at += 2 + (close ? 0 : length);
        context.poll();
        for (int i = 0; i < kClients; ++i) {
            if (ends[i] >= 0)
                CheckOutput(ends[i], received[i]);
        }
    }

    int open = 0;
    for (int& end : ends) {
        if (end >= 0) {
            ::close(end);
            end = -1;
            ++open;
        }
    }
    (void)open;
    for (int turn = 0; turn < 8 && server->clientCount() != 0; ++turn)
        context.poll();
    if (server->clientCount() != 0)
        std::abort();
    server->release();
    context.poll();
    return 0;
}
