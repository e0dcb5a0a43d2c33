// The framework's socket classes on a loop of their own.

#include "QuenraDevice/Networking/Socket.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>
#include <vector>

namespace {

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

} // namespace
