#pragma once

// A non-blocking TCP socket bound to a run loop (its Boost.Asio io_context): listening,
// connecting, or connected. All events come on that loop through ISocketEvents, by
// default to the socket itself, so a subclass overrides the events it handles.
//
// Lifetime: reference-counted. The creator holds the first reference; a socket that
// the framework accepted is handed to socketAccepted and released by the framework
// afterwards, so whoever keeps it retains it there. While an event is delivered the
// socket holds a reference on itself, so a receiver may release it from inside an event.

#include "QuenraDevice/Networking/ISocketEvents.h"
#include "QuenraDevice/Networking/SocketData.h"
#include "QuenraDevice/RunLoop.h"

#include <boost/asio/io_context.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

namespace Networking {

// Whether `address` is a loopback address (127/8, ::1 or an IPv4-mapped 127/8).
bool IsLoopbackAddress(const sockaddr_storage& address);
// The two addresses of a connected descriptor.
struct SocketEnds
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof(sockaddr_storage);
    socklen_t peerSize = sizeof(sockaddr_storage);
};
// Those of `fd`; none when it is not a connected socket.
std::optional<SocketEnds> EndsOf(int fd);
// Whether the connected descriptor `fd` is connected to itself: a connect to a loopback
// port in the kernel's range for outgoing connections, while nothing listens there, can
// be given that very port as its own and meet itself. Such a connection reaches nobody,
// and it holds the port a server restarting there needs.
bool IsConnectedToItself(int fd);

// Room for raised send buffers that several sockets share (one user's connections): a socket
// takes a raise's worth before its buffer grows past its bound, and gives it back once the
// kernel has sent what the raise let in. Used on the sockets' loop only.
class SendBudget
{
public:
    explicit SendBudget(std::size_t bytes) : mLeft(bytes) {}
    bool take(std::size_t bytes)
    {
        if (bytes > mLeft)
            return false;
        mLeft -= bytes;
        return true;
    }
    void give(std::size_t bytes) { mLeft += bytes; }
    std::size_t left() const { return mLeft; }

private:
    std::size_t mLeft;
};

class Socket : public ISocketEvents
{
public:
    // An unconnected socket: serve() or connect() next.
    explicit Socket(boost::asio::io_context& context);
    // Takes ownership of an accepted, connected descriptor and starts reading.
    Socket(boost::asio::io_context& context, PlatformSocket descriptor);
    // The same, bound to a run loop.
    explicit Socket(QuenraDevice::RunLoop& loop) : Socket(loop.context()) {}
    Socket(QuenraDevice::RunLoop& loop, PlatformSocket descriptor) : Socket(loop.context(), descriptor) {}

    // Listens on `address` (null: every address) and `port` (0: any free port); false when
    // it cannot (the reason is logged, and left in errno). Accepted connections come through
    // socketCreateNewClientSocket, then socketAccepted.
    virtual bool serve(const char* address, int port);
    // Closes at once, as disconnect().
    virtual void forceDisconnect();
    ~Socket() override;

    // Starts connecting to a numeric address; socketConnected reports the result.
    bool connect(const char* address, int port);
    // Why the last connect failed (an errno value: ECONNREFUSED when nothing listens there);
    // 0 when it did not, or is still under way.
    int connectError() const;

    // Appends every byte received so far to `data`; answers how many. Called from
    // socketDataAvailable, it reads from the kernel straight into `data`.
    std::size_t readAll(SocketData& data);
    // As readAll, straight into `at`, at most `count` bytes: for the rest of a packet whose
    // storage is already made, so that its bytes are not copied once more.
    std::size_t readInto(std::uint8_t* at, std::size_t count);
    // Sends the bytes in order. They leave at the end of the current turn of the loop
    // (with everything else written in it); what the kernel does not take then waits and
    // goes as the peer reads. False when the socket is not connected (nothing is sent).
    bool write(const void* data, std::size_t length);
    // As write, without copying: the `length` bytes at `bytes` are sent from where they are,
    // kept alive until sent. One payload relayed to many sockets is queued once in memory.
    bool writeShared(SharedBytes bytes, std::size_t length);
    // Sends what is queued now instead of at the end of the turn; what the kernel does not
    // take waits as usual. For a relay that has written everything one event brought.
    void flush();
    // Two lanes: what is written by default is the peer's own (answers to it, its own posts
    // back, notices), sent in order and first; the writes between beginOthersPacket() and
    // endOthersPacket() are one packet of the second lane (posts the peer did not ask for),
    // sent where the own lane is empty. The own lane passes a second-lane packet that has not
    // begun, never one that has: two packets' bytes never interleave.
    void beginOthersPacket();
    void endOthersPacket();
    // A second-lane packet sent as its bytes come (a large post handed on while its sender
    // still sends it): openPacket, inside beginOthersPacket(), keeps the packet being written
    // open; extendPacket queues its next bytes, and the second lane's other packets wait
    // behind it until closePacket. One packet at a time: openPacket is false while one is open
    // (or the socket is not connected).
    bool openPacket();
    void extendPacket(SharedBytes bytes, std::size_t length);
    void closePacket();
    bool packetOpen() const;
    // Whether the open packet's first byte has gone to the peer (from then on nothing else is
    // sent until it is closed).
    bool openPacketBegun() const;
    // Takes the open packet back, none of it sent; false (nothing changes) once it has begun.
    bool withdrawOpenPacket();
    // Whether bytes of the own lane wait to be sent.
    bool ownOutputWaiting() const;
    // Closes the connection; socketDisconnected follows on a later turn of the loop.
    void disconnect();

    bool isConnected() const;
    bool isListening() const;
    PlatformSocket descriptor() const;
    // The local port (after serve() on port 0: the port chosen); -1 when unknown.
    int localPort() const;
    // Bytes queued for sending.
    std::size_t pendingOutput() const;
    // Bytes handed to the kernel for sending since the connection began.
    std::size_t bytesSent() const;
    // Bytes that have arrived and were not read yet, as far as the current data event knows
    // (what the kernel held when it came, less what was read since).
    std::size_t arrivedUnread() const;
    // How fast the peer takes what waits for it: the bytes the kernel took once its buffer had
    // been full (the peer made room for them), and the seconds it was full, the present wait
    // included. A peer that never filled it shows none: it took everything as it came.
    struct Pace
    {
        std::size_t bytes = 0;
        double seconds = 0;
    };
    Pace pace() const;
    // Bytes the kernel holds for the peer on this side, sent and not yet acknowledged or not
    // sent yet (asked of the kernel).
    std::size_t kernelHolds() const;
    // Holds what the kernel keeps for a peer that reads slowly to about `bytes` (it doubles
    // what it is asked): a peer that drains a full buffer as soon as it fills is given eight
    // times as much, so that a large packet goes to a reader that keeps up in one hand-over,
    // and it is held to `bytes` again once it is slow.
    void boundSendBuffer(int bytes);
    // What a raise above the bound takes from `budget` (shared with other sockets): a buffer is
    // raised only while the budget has room, goes back to the bound as soon as a send finds it
    // full, and gives its room back once the kernel holds no more than the bound. Null: raises
    // are bounded per socket only.
    void setSendBudget(std::shared_ptr<SendBudget> budget);
    // Bytes above the bound that a raised send buffer asks of the kernel.
    static std::size_t RaisedSendBytes(int bound);
    // Whether the other end is a loopback address (127/8, ::1 or an IPv4-mapped 127/8);
    // false when not connected.
    bool peerIsLoopback() const;
    // True when the peer has closed its end or the connection broke, though the loop may
    // not have read that yet (asked of the kernel, without reading).
    bool peerClosed() const;

    // Where events go; null restores the socket itself.
    void setDelegate(ISocketEvents* delegate);
    boost::asio::io_context& context() const;

    void retain() { mRefCount.fetch_add(1, std::memory_order_relaxed); }
    void release();
    int retainCount() const { return mRefCount.load(); }

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    struct Impl; // shared with pending loop handlers, which outlive a destroyed socket safely

private:
    std::shared_ptr<Impl> mImpl;
    std::atomic<int> mRefCount{1};
};

} // namespace Networking
