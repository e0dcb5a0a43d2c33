// The framework's socket classes on a loop of their own.

#include "QuenraDevice/Networking/Socket.h"

#include "QuenraDevice/UniqueFd.h"
#include "qnd/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Networking::SendBudget;
using Networking::Socket;
using Networking::SocketData;

// A listener that keeps what it accepts and records every event in order.
struct Listener : Socket
{
    explicit Listener(boost::asio::io_context& context) : Socket(context) {}
    std::vector<Socket*> accepted;
    std::vector<std::string>* log = nullptr;
    Socket* socketCreateNewClientSocket(Socket*, Networking::PlatformSocket descriptor) override;
    void socketAccepted(Socket*, Socket* client) override
    {
        client->retain();
        accepted.push_back(client);
    }
    ~Listener() override
    {
        for (Socket* client : accepted)
            client->release();
    }
};

struct Connection : Socket
{
    Connection(boost::asio::io_context& context, int fd, std::vector<std::string>* events)
        : Socket(context, fd), log(events)
    {
    }
    Connection(boost::asio::io_context& context, std::vector<std::string>* events)
        : Socket(context), log(events)
    {
    }
    std::vector<std::string>* log;
    SocketData received;
    bool releaseOnDisconnect = false;
    void socketConnected(Socket*, bool ok) override { log->push_back(ok ? "connected" : "connect failed"); }
    void socketDataAvailable(Socket*) override
    {
        readAll(received);
        log->push_back("data");
    }
    void socketDisconnected(Socket*) override
    {
        log->push_back("disconnected");
        if (releaseOnDisconnect)
            release(); // freeing the socket from inside its own event is allowed
    }
};

Socket* Listener::socketCreateNewClientSocket(Socket*, Networking::PlatformSocket descriptor)
{
    return new Connection(context(), descriptor, log);
}

TEST(Socket, BytesArriveInOrderAndQueuedOutputDrains)
{
    boost::asio::io_context context;
    std::vector<std::string> serverEvents, clientEvents;
    Listener listener(context);
    listener.log = &serverEvents;
    ASSERT_TRUE(listener.serve("127.0.0.1", 0));
    Connection client(context, &clientEvents);
    ASSERT_TRUE(client.connect("127.0.0.1", listener.localPort()));
    while (listener.accepted.empty() || clientEvents.empty())
        context.run_one();
    EXPECT_EQ(clientEvents.front(), "connected");
    EXPECT_EQ(serverEvents.front(), "connected");

    // More than the kernel takes at once: the rest waits in the socket and drains in order.
    std::vector<std::uint8_t> big(8 << 20);
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = std::uint8_t(i * 131 + (i >> 16));
    ASSERT_TRUE(client.write(big.data(), big.size()));
    ASSERT_TRUE(client.write("tail", 4));
    EXPECT_GT(client.pendingOutput(), 0u);
    auto* server = static_cast<Connection*>(listener.accepted.front());
    while (server->received.length() < big.size() + 4)
        context.run_one();
    EXPECT_EQ(client.pendingOutput(), 0u);
    ASSERT_EQ(server->received.length(), big.size() + 4);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), server->received.readOnlyBytes()));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(server->received.readOnlyBytes()) + big.size(), 4),
              "tail");
    client.disconnect();
    while (serverEvents.back() != "disconnected")
        context.run_one();
}

// Shared bytes are sent from where they lie, in order with copied writes around them, also
// when the kernel takes them in pieces; the same bytes queued on two sockets reach both.
TEST(Socket, SharedBytesGoOutInOrderWithCopiedOnes)
{
    boost::asio::io_context context;
    std::vector<std::string> serverEvents, clientEvents;
    Listener listener(context);
    listener.log = &serverEvents;
    ASSERT_TRUE(listener.serve("127.0.0.1", 0));
    Connection first(context, &clientEvents), second(context, &clientEvents);
    ASSERT_TRUE(first.connect("127.0.0.1", listener.localPort()));
    ASSERT_TRUE(second.connect("127.0.0.1", listener.localPort()));
    while (listener.accepted.size() < 2 || clientEvents.size() < 2)
        context.run_one();

    constexpr std::size_t kSize = 6 << 20;
    std::shared_ptr<std::uint8_t> storage(new std::uint8_t[kSize], std::default_delete<std::uint8_t[]>());
    for (std::size_t i = 0; i < kSize; ++i)
        storage.get()[i] = std::uint8_t(i * 7 + (i >> 12));
    const Networking::SharedBytes payload(storage);
    storage.reset();
    for (Socket* sender : {static_cast<Socket*>(&first), static_cast<Socket*>(&second)}) {
        ASSERT_TRUE(sender->write("head", 4));
        ASSERT_TRUE(sender->writeShared(payload, kSize));
        ASSERT_TRUE(sender->write("tail", 4));
        ASSERT_TRUE(sender->writeShared(payload, 3));
    }
    EXPECT_EQ(first.pendingOutput(), kSize + 11);
    for (Socket* accepted : listener.accepted) {
        auto* server = static_cast<Connection*>(accepted);
        while (server->received.length() < kSize + 11)
            context.run_one();
        ASSERT_EQ(server->received.length(), kSize + 11);
        const std::uint8_t* bytes = server->received.readOnlyBytes();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 4), "head");
        EXPECT_TRUE(std::equal(payload.get(), payload.get() + kSize, bytes + 4));
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes) + 4 + kSize, 4), "tail");
        EXPECT_TRUE(std::equal(payload.get(), payload.get() + 3, bytes + 8 + kSize));
    }
    while (first.pendingOutput() + second.pendingOutput() > 0)
        context.run_one();
    EXPECT_EQ(payload.use_count(), 1) << "sent bytes are let go";
    first.disconnect();
    second.disconnect();
    while (std::count(serverEvents.begin(), serverEvents.end(), "disconnected") < 2)
        context.run_one();
}

// The loss is reported on a later turn than the data read with it, and the receiver may
// free the socket from inside socketDisconnected.
TEST(Socket, DisconnectComesOnALaterTurnAndMayFreeTheSocket)
{
    boost::asio::io_context context;
    std::vector<std::string> serverEvents, clientEvents;
    Listener listener(context);
    listener.log = &serverEvents;
    ASSERT_TRUE(listener.serve("127.0.0.1", 0));
    auto* client = new Connection(context, &clientEvents);
    client->releaseOnDisconnect = true;
    ASSERT_TRUE(client->connect("127.0.0.1", listener.localPort()));
    while (listener.accepted.empty() || clientEvents.empty())
        context.run_one();

    Socket* server = listener.accepted.front();
    server->write("bye", 3);
    server->disconnect(); // local close: the event still comes, later
    EXPECT_EQ(serverEvents.back(), "connected");
    EXPECT_FALSE(server->write("x", 1));
    while (clientEvents.back() != "disconnected")
        context.run_one();
    EXPECT_EQ(clientEvents, (std::vector<std::string>{"connected", "data", "disconnected"}));
    EXPECT_EQ(serverEvents.back(), "disconnected");
    context.poll(); // nothing touches the freed client afterwards (ASan would say)
}

TEST(Socket, ServeFailsOnATakenPortAndBadAddress)
{
    boost::asio::io_context context;
    Listener first(context), second(context), third(context);
    ASSERT_TRUE(first.serve("127.0.0.1", 0));
    EXPECT_FALSE(second.serve("127.0.0.1", first.localPort()));
    EXPECT_FALSE(third.serve("not an address", 0));
    Listener any(context);
    ASSERT_TRUE(any.serve(nullptr, 0)); // every address
    std::vector<std::string> events;
    Connection client(context, &events);
    any.log = &events;
    ASSERT_TRUE(client.connect("127.0.0.1", any.localPort()));
    while (any.accepted.empty())
        context.run_one();
}

TEST(Socket, RefusedConnectIsReported)
{
    boost::asio::io_context context;
    int port;
    {
        Listener probe(context);
        ASSERT_TRUE(probe.serve("127.0.0.1", 0));
        port = probe.localPort();
    }
    std::vector<std::string> events;
    Connection client(context, &events);
    ASSERT_TRUE(client.connect("127.0.0.1", port));
    while (events.empty())
        context.run_one();
    EXPECT_EQ(events.front(), "connect failed");
    EXPECT_FALSE(client.isConnected());
}

// A connect to a loopback port nobody listens on can be given that port as its own and
// meet itself (the kernel allows the simultaneous open); forced here by binding first.
TEST(Socket, AConnectionToItselfIsToldFromARealOne)
{
    boost::asio::io_context context;
    Listener listener(context);
    ASSERT_TRUE(listener.serve("127.0.0.1", 0));
    const int port = listener.localPort();
    listener.forceDisconnect(); // the port is free again, and nothing listens on it

    QuenraDevice::UniqueFd self(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ASSERT_EQ(::bind(self.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::connect(self.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    EXPECT_TRUE(Networking::IsConnectedToItself(self.get()));

    Listener real(context);
    ASSERT_TRUE(real.serve("127.0.0.1", 0));
    std::vector<std::string> events;
    Connection client(context, &events);
    real.log = &events;
    ASSERT_TRUE(client.connect("127.0.0.1", real.localPort()));
    while (events.empty())
        context.run_one();
    EXPECT_EQ(events.front(), "connected");
    EXPECT_FALSE(Networking::IsConnectedToItself(client.descriptor()));
}

// What the kernel holds for a peer's sends (SO_SNDBUF, which it doubles from what was asked).
int SendBufferOf(const Socket& socket)
{
    int bytes = 0;
    socklen_t size = sizeof bytes;
    ::getsockopt(socket.descriptor(), SOL_SOCKET, SO_SNDBUF, &bytes, &size);
    return bytes;
}

// Bytes the kernel holds for the socket's peer, sent or not.
int KernelHolds(const Socket& socket)
{
    int bytes = 0;
    ::ioctl(socket.descriptor(), SIOCOUTQ, &bytes);
    return bytes;
}

// Reads whatever waits on `fd` without blocking.
void DrainRaw(int fd)
{
    char chunk[64 * 1024];
    while (::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

// A bounded send buffer follows its reader: one that empties the kernel's buffer as soon as it
// fills is given the larger buffer (so a large packet is not held to a loop turn per bound's
// worth), one that never reads keeps the bound, and one that keeps up and then stops reading is
// bound again, so many stalled readers cost the kernel no more than the bound each.
TEST(Socket, ABoundedSendBufferGrowsForAReaderThatKeepsUpAndShrinksForOneThatStops)
{
    // Small enough that eight times it stays under the kernel's default ceiling for SO_SNDBUF.
    constexpr int kBound = 16 * 1024;
    constexpr int kBoundHeld = 2 * kBound;
    constexpr int kRaisedHeld = 8 * kBoundHeld;
    constexpr std::size_t kChunk = 256 * 1024;
    const std::vector<std::uint8_t> chunk(kChunk, 0x5a);

    boost::asio::io_context context;
    std::vector<std::string> events;
    Listener listener(context);
    listener.log = &events;
    ASSERT_TRUE(listener.serve("127.0.0.1", 0));
    // The reader is a plain descriptor the test reads when it chooses; its own small receive
    // buffer makes the sender's buffer the one that fills.
    QuenraDevice::UniqueFd reader(::socket(AF_INET, SOCK_STREAM, 0));
    const int small = 16 * 1024;
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(listener.localPort()));
    ASSERT_EQ(::connect(reader.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    while (listener.accepted.empty())
        context.run_one();
    Socket& sender = *listener.accepted.front();
    sender.boundSendBuffer(kBound);
    ASSERT_EQ(SendBufferOf(sender), kBoundHeld);

    // Never read: however much waits, the kernel holds the bound.
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(sender.write(chunk.data(), chunk.size()));
        context.poll();
    }
    ASSERT_GT(sender.pendingOutput(), 0u) << "the kernel's buffer never filled";
    EXPECT_EQ(SendBufferOf(sender), kBoundHeld) << "a reader that never read was given more";

    // Reads everything as soon as it comes: raised once a full buffer is emptied at once (the
    // kernel then takes more than the bound lets it), unless the budget it shares has no room
    // for a raise. A round the machine's load stretches past the quick wait only postpones it.
    // Once a send finds the raised buffer full, it is back at the bound at once.
    const auto raisedWhileDraining = [&] {
        for (int round = 0; round < 400; ++round) {
            if (sender.pendingOutput() < kChunk) {
                EXPECT_TRUE(sender.write(chunk.data(), chunk.size()));
            }
            context.poll();
            DrainRaw(reader.get());
            context.poll();
            if (SendBufferOf(sender) == kRaisedHeld || KernelHolds(sender) > 2 * kBoundHeld) {
                if (sender.pendingOutput() != 0) {
                    EXPECT_EQ(SendBufferOf(sender), kBoundHeld) << "a full raised buffer stayed raised";
                }
                return true;
            }
        }
        return false;
    };
    auto budget = std::make_shared<SendBudget>(Socket::RaisedSendBytes(kBound) - 1);
    sender.setSendBudget(budget);
    EXPECT_FALSE(raisedWhileDraining()) << "raised past a budget without room for it";
    budget->give(1);
    EXPECT_TRUE(raisedWhileDraining())
        << "a reader that drains kept a send buffer of " << SendBufferOf(sender);
    EXPECT_EQ(budget->left(), 0u) << "a raise took no room from its budget";

    // Stops reading with its buffer full, and reads again only after a pause far past the
    // slow wait: bound again.
    while (sender.pendingOutput() < 4 * kChunk)
        ASSERT_TRUE(sender.write(chunk.data(), chunk.size()));
    context.poll();
    const auto paused = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - paused < std::chrono::milliseconds(250))
        context.run_for(std::chrono::milliseconds(10));
    DrainRaw(reader.get());
    for (int round = 0; round < 400 && SendBufferOf(sender) != kBoundHeld; ++round) {
        context.run_for(std::chrono::milliseconds(1));
        DrainRaw(reader.get());
    }
    EXPECT_EQ(SendBufferOf(sender), kBoundHeld) << "a reader that stopped kept the larger buffer";
    // What the raise let in has gone: its room is the budget's again.
    for (int round = 0; round < 400 && budget->left() == 0; ++round) {
        if (sender.pendingOutput() == 0) {
            ASSERT_TRUE(sender.write(chunk.data(), kChunk / 8));
        }
        context.run_for(std::chrono::milliseconds(1));
        DrainRaw(reader.get());
    }
    EXPECT_EQ(budget->left(), Socket::RaisedSendBytes(kBound));
}

TEST(SocketData, TakesFromTheFront)
{
    SocketData data;
    data.append("abcdef", 6);
    data.removeFirstBytes(2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.readOnlyBytes()), data.length()), "cdef");
    data.append("gh", 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data.readOnlyBytes()), data.length()), "cdefgh");
    data.removeFirstBytes(100);
    EXPECT_EQ(data.length(), 0u);
    data.append("x", 1);
    data.clear();
    EXPECT_TRUE(data.empty());
}

// Holds the buffers' idle clock still for a test's life: large storage goes back a second after
// the last large packet, and a loaded machine can take that long between two of a test's steps.
// It moves only when the test moves it.
struct HeldClock
{
    static inline std::chrono::steady_clock::time_point sNow{std::chrono::hours(1)};
    static std::chrono::steady_clock::time_point Now() { return sNow; }
    HeldClock() { SocketData::SetClock(&Now); }
    ~HeldClock() { SocketData::SetClock(nullptr); }
    HeldClock(const HeldClock&) = delete;
    HeldClock& operator=(const HeldClock&) = delete;
    void advance(std::chrono::steady_clock::duration by) const { sNow += by; }
};

// Bytes handed out with takeFirstBytes stay as they were whatever the buffer takes in after.
TEST(SocketData, SharedBytesAreNeverWrittenOver)
{
    SocketData data;
    const std::string large(200 * 1024, 'L');
    data.expect(large.size());
    data.append(large.data(), large.size());
    const std::size_t capacity = data.capacity();
    // Its size and room for the read that brings its last bytes, never half again as much.
    EXPECT_GE(capacity, large.size()) << "an expected packet gets storage of its size";
    EXPECT_LT(capacity, large.size() + large.size() / 2);
    const Networking::SharedBytes taken = data.takeFirstBytes(large.size());
    EXPECT_EQ(taken.get(), data.readOnlyBytes() - large.size()) << "a packet filling the storage keeps it";
    data.append("next", 4);
    data.append(large.data(), 1000);
    EXPECT_TRUE(std::equal(large.begin(), large.end(), taken.get()));

    // A small packet is copied: it never holds a large storage.
    SocketData mixed;
    mixed.append(large.data(), large.size());
    const Networking::SharedBytes small = mixed.takeFirstBytes(10);
    mixed.clear();
    mixed.append("zzzzzzzzzz", 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(small.get()), 10), "LLLLLLLLLL");
    EXPECT_EQ(small.use_count(), 1);
}

// A connection that carries large packets reads each into the storage the last one used once
// nothing holds that any more: no new block, no move of a packet's bytes, per packet.
TEST(SocketData, ALargePacketsStorageServesTheNext)
{
    const HeldClock held;
    const std::string large(1024 * 1024, 'L');
    SocketData data;
    SocketData received; // what a socket read on its own: nothing here
    const std::uint8_t* storage = nullptr;
    std::size_t capacity = 0;
    for (int packet = 0; packet < 3; ++packet) {
        data.takeAll(received);
        data.append(large.data(), 64); // its header came first
        data.expect(large.size());
        data.append(large.data() + 64, large.size() - 64 - 32);
        if (packet == 0) {
            storage = data.readOnlyBytes();
            capacity = data.capacity();
        }
        // The read that brings the last bytes asks past them.
        std::memcpy(data.prepare(4096), large.data(), 32);
        data.commit(32);
        EXPECT_EQ(data.capacity(), capacity) << "packet " << packet;
        EXPECT_EQ(data.readOnlyBytes(), storage) << "packet " << packet;
        data.takeFirstBytes(large.size()); // relayed and sent: nobody holds it any more
    }
    // Kept while large packets may follow; given back once none came for a second.
    EXPECT_FALSE(data.trimIfIdle());
    EXPECT_EQ(data.capacity(), capacity);
    held.advance(std::chrono::seconds(1));
    EXPECT_TRUE(data.trimIfIdle());
    EXPECT_EQ(data.capacity(), 0u);
}

// A length a header announces costs nothing until its bytes come: what the storage takes grows
// with what arrives (to at most twice what it must hold), and the whole packet still ends in
// one block, handed out without a copy.
TEST(SocketData, StorageGrowsWithWhatArrivesNotWithWhatIsAnnounced)
{
    const HeldClock held;
    const auto header = [](std::size_t payload, std::uint8_t(&bytes)[Protocol::kMaxHeaderSize]) {
        return Protocol::EncodeHeader(bytes, payload, 3, Protocol::kProtocolTypePost,
                                      Protocol::kProtocolNotificationMessage, 1, 0);
    };
    std::uint8_t bytes[Protocol::kMaxHeaderSize];
    SocketData announced;
    announced.append(bytes, header(Protocol::kMaxPayloadLength, bytes));
    EXPECT_FALSE(Protocol::Create(&announced));
    EXPECT_LE(announced.capacity(), 64u * 1024u) << "storage for the announced packet was taken at once";

    // A packet of 8 MiB in reads of 64 KiB, each asking a few KiB past what comes.
    constexpr std::size_t kPayload = 8 * 1024 * 1024, kRead = 64 * 1024, kAsk = kRead + 4096;
    const std::string payload(kPayload, 'P');
    SocketData data;
    const std::size_t headerSize = header(kPayload, bytes);
    data.append(bytes, headerSize);
    std::unique_ptr<Protocol> packet;
    for (std::size_t sent = 0; !packet; sent += kRead) {
        ASSERT_LT(sent, kPayload) << "no packet once every byte came";
        const std::size_t before = data.length();
        std::memcpy(data.prepare(kAsk), payload.data() + sent, kRead);
        data.commit(kRead);
        EXPECT_LE(data.storageTaken(), std::max<std::size_t>(16 * 1024, 2 * (before + kAsk))) << sent;
        packet = Protocol::Create(&data);
    }
    ASSERT_EQ(packet->GetDataLength(), kPayload);
    EXPECT_EQ(packet->GetData() + kPayload, data.readOnlyBytes())
        << "the packet was copied out of its storage";
    EXPECT_EQ(std::memcmp(packet->GetData(), payload.data(), kPayload), 0);

    // While that packet is still held (its relay is being sent), the next one as large gets
    // storage of its size at once: the bytes that came on this connection earned it.
    const std::size_t earned = data.capacity();
    data.append(bytes, headerSize);
    EXPECT_FALSE(Protocol::Create(&data));
    std::memcpy(data.prepare(kAsk), payload.data(), kRead);
    data.commit(kRead);
    EXPECT_EQ(data.capacity(), earned);
    EXPECT_NE(data.readOnlyBytes(), packet->GetData() - headerSize);
}

// A packet of megabytes is read where its storage is first made, whatever large pages were
// offered on part of it as its bytes came: moving it on the way would cost a copy of everything
// read so far (a mapping split by different page advice cannot be moved whole), at each growth.
TEST(SocketData, AGreatPacketStaysWhereItsBytesFirstLand)
{
    const HeldClock held;
    constexpr std::size_t kPayload = 24 * 1024 * 1024, kRead = 1024 * 1024;
    std::uint8_t bytes[Protocol::kMaxHeaderSize];
    const std::size_t headerSize = Protocol::EncodeHeader(bytes, kPayload, 3, Protocol::kProtocolTypePost,
                                                          Protocol::kProtocolNotificationMessage, 1, 0);
    const std::string payload(kPayload, 'G');
    SocketData data;
    data.append(bytes, headerSize);
    EXPECT_FALSE(Protocol::Create(&data));
    const std::uint8_t* first = nullptr;
    std::unique_ptr<Protocol> packet;
    for (std::size_t sent = 0; !packet; sent += kRead) {
        ASSERT_LT(sent, kPayload);
        // The kernel holds 3 MiB more: large pages are offered where they fill.
        data.arriving(3 * kRead);
        std::memcpy(data.prepare(kRead + 1), payload.data() + sent, kRead);
        data.commit(kRead);
        if (!first)
            first = data.readOnlyBytes();
        ASSERT_EQ(data.readOnlyBytes(), first) << "moved after " << sent + kRead << " bytes";
        packet = Protocol::Create(&data);
    }
    EXPECT_EQ(std::memcmp(packet->GetData(), payload.data(), kPayload), 0);
}

// A packet waiting in a stalled reader's queue holds little more storage than its own length,
// whatever its size and however its bytes came: a queue's count is what it costs.
TEST(SocketData, APacketKeepsLittleMoreStorageThanItsLength)
{
    const HeldClock held;
    for (const std::size_t size : {std::size_t(1000), std::size_t(8193), std::size_t(16385),
                                   std::size_t(70000), std::size_t(1) << 20}) {
        std::uint8_t header[Protocol::kMaxHeaderSize];
        const std::size_t headerSize = Protocol::EncodeHeader(header, size, 3, Protocol::kProtocolTypePost,
                                                              Protocol::kProtocolNotificationMessage, 1, 0);
        std::string packetBytes(reinterpret_cast<const char*>(header), headerSize);
        packetBytes.append(size, 'q');
        // As the kernel hands them over: a segment at a time, a few KiB, a large read, all at once.
        for (const std::size_t piece :
             {std::size_t(1448), std::size_t(8192), std::size_t(65536), packetBytes.size()}) {
            SocketData data;
            std::unique_ptr<Protocol> packet;
            for (std::size_t at = 0; !packet && at < packetBytes.size();) {
                const std::size_t count = std::min(piece, packetBytes.size() - at);
                // A socket's read asks one byte past what the kernel holds, and at least 4 KiB.
                std::memcpy(data.prepare(std::max<std::size_t>(count + 1, 4096)), packetBytes.data() + at,
                            count);
                data.commit(count);
                at += count;
                packet = Protocol::Create(&data);
            }
            ASSERT_TRUE(packet) << size << " in pieces of " << piece;
            const bool sharesStorage = packet->GetData() + size == data.readOnlyBytes();
            const std::size_t kept = sharesStorage ? data.capacity() : packetBytes.size();
            EXPECT_LE(kept * 100, packetBytes.size() * 115)
                << size << " bytes in pieces of " << piece << " keep " << kept << " bytes of storage";
        }
    }
}

} // namespace

namespace {

// Storage for a post announced at 4 MiB, as far as `known` bytes have arrived and `written` of
// them are in it: what it takes.
std::size_t TakenFor(std::size_t known, std::size_t written)
{
    const std::shared_ptr<std::uint8_t> block = SocketData::NewMappedStorage(4 * 1024 * 1024);
    SocketData::Arriving(block, 0, known);
    std::memset(block.get(), 1, written);
    SocketData::Written(block, written);
    return SocketData::Taken(block, 4 * 1024 * 1024);
}

} // namespace

TEST(SocketData, StorageStillComingTakesThePagesItsBytesFill)
{
    constexpr std::size_t kLargePage = 2 * 1024 * 1024;
    struct Case
    {
        const char* what;
        std::size_t known, written, taken;
    };
    const Case cases[] = {
        {"nothing written", 0, 0, 0},
        {"100 bytes of it", 100, 100, 4096},
        // The pages a read will fill are made at once, up to a turn's read.
        {"100 bytes, most of a large page arrived", kLargePage - 1, 100, 1024 * 1024},
        {"100 bytes, a whole large page arrived", kLargePage, 100, kLargePage},
        {"a large page and a byte", 4 * 1024 * 1024, kLargePage + 1, 2 * kLargePage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TakenFor(c.known, c.written), c.taken) << c.what;
    // Storage the allocator gives takes its whole size.
    EXPECT_EQ(SocketData::Taken(SocketData::NewStorage(1000), 1000), 1000u);
}
