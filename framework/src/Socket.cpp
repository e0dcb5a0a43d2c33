#include "QuenraDevice/Networking/Socket.h"

#include "OutputQueue.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/SteadyClock.h"
#include "QuenraDevice/UniqueFd.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace Networking {

namespace {

// Reads ask for what the kernel holds (and one byte more, so a read that took it all is
// seen to be short), at least this much.
constexpr std::size_t kSmallestRead = 4 * 1024;
// Parts of one vectored send.
constexpr int kSendParts = 64;
// What is read into an empty buffer at first: enough for a packet's header, so that its
// receiver can size the buffer for the whole packet before the rest is read.
constexpr std::size_t kFirstRead = 64 * 1024;
// At most this much is read from one connection per turn of the loop, so that one fast
// sender neither starves the other connections nor piles up unhandled bytes.
constexpr std::size_t kReadPerTurn = 1024 * 1024;
constexpr int kAcceptPerTurn = 32;
// A bounded send buffer that was full is judged by how soon its reader made room: within
// kQuickDrain it keeps up (its loop turn, not its reading, was the wait), past kSlowDrain it
// does not. Between the two the buffer stays as it is.
constexpr auto kQuickDrain = std::chrono::milliseconds(10);
constexpr auto kSlowDrain = std::chrono::milliseconds(100);
// How much larger the send buffer of a reader that keeps up is than the bound.
constexpr int kRaisedSendBuffer = 8;

// Storage made ready by its receiver, filled from its start as a SocketData is at its end.
struct Room
{
    std::uint8_t* at;
    std::uint8_t* prepare(std::size_t) const { return at; }
    void commit(std::size_t count) { at += count; }
    void arriving(std::size_t) const {} // its receiver knows (Socket::arrivedUnread)
};

// The local port of a descriptor; -1 when it has none.
int LocalPortOf(int fd)
{
    sockaddr_storage storage;
    socklen_t size = sizeof storage;
    if (fd < 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return -1;
    if (storage.ss_family == AF_INET)
        return ntohs(reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    if (storage.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
    return -1;
}

bool FillAddress(const char* address, int port, sockaddr_storage& storage, socklen_t& size)
{
    std::memset(&storage, 0, sizeof storage);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *v4;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        size = sizeof *v6;
        return true;
    }
    return false;
}

} // namespace

struct Socket::Impl : std::enable_shared_from_this<Socket::Impl>
{
    explicit Impl(boost::asio::io_context& context) : mContext(context), mDescriptor(context) {}

    boost::asio::io_context& mContext;
    boost::asio::posix::stream_descriptor mDescriptor;
    Socket* mOwner = nullptr; // null once the socket is destroyed
    ISocketEvents* mDelegate = nullptr;
    SocketData mReceived; // bytes read while the receiver did not read them itself
    OutputQueue mOutput;
    std::size_t mAvailable = 0; // bytes the kernel held when the read event came
    std::size_t mTakenThisTurn = 0;
    bool mReceiverRead = false; // the receiver read during the current data event
    bool mMore = false;         // a read stopped at its limit: more bytes may wait
    bool mLost = false;         // end of stream or a socket error seen while reading
    std::unique_ptr<boost::asio::steady_timer> mAcceptPause;
    bool mConnected = false;
    bool mListening = false;
    bool mReadArmed = false;
    bool mWriteArmed = false;
    bool mDisconnectQueued = false;
    bool mFlushQueued = false;
    bool mAcceptPaused = false; // out of descriptors: retrying on a timer
    int mConnectError = 0;      // why the last connect failed (an errno value); 0: it did not
    int mSendBound = 0;         // the send buffer asked for a slow reader; 0: the system's own
    bool mSendRaised = false;   // the reader keeps up: its send buffer is kRaisedSendBuffer times the bound
    bool mHoldsRaise = false;   // took a raise from mBudget, not given back yet
    std::shared_ptr<SendBudget> mBudget;
    bool mSendBlocked = false; // the kernel's buffer was full at mBlockedSince
    std::chrono::steady_clock::time_point mBlockedSince{};

    ISocketEvents* events() { return mDelegate ? mDelegate : mOwner; }
    int fd() { return mDescriptor.is_open() ? mDescriptor.native_handle() : -1; }

    // The stream descriptor owns `fd` from here on; one it cannot take is closed.
    void adopt(QuenraDevice::UniqueFd fd)
    {
        boost::system::error_code error;
        mDescriptor.assign(fd.get(), error);
        if (!error)
            fd.release();
    }

    // The kernel holds no more than the bound again (or the socket closed): a raise's room goes
    // back to the budget.
    void giveBackRaise()
    {
        if (mHoldsRaise && mBudget)
            mBudget->give(Socket::RaisedSendBytes(mSendBound));
        mHoldsRaise = false;
    }

    void close()
    {
        giveBackRaise();
        boost::system::error_code ignored;
        mDescriptor.cancel(ignored);
        mDescriptor.close(ignored);
        mConnected = false;
        mListening = false;
        mReceived.clear();
        mOutput.clear();
        if (mAcceptPause)
            mAcceptPause->cancel();
    }

    // Runs `deliver` with the socket kept alive; answers false when the socket is gone after it.
    template <class Deliver> bool withOwner(Deliver deliver)
    {
        Socket* owner = mOwner;
        if (!owner)
            return false;
        owner->retain();
        deliver(owner);
        const bool alive = owner->retainCount() > 1;
        owner->release();
        return alive && mOwner;
    }

    void armRead()
    {
        if (mReadArmed || !mDescriptor.is_open())
            return;
        mReadArmed = true;
        mDescriptor.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               [self = shared_from_this()](const boost::system::error_code& error) {
                                   self->mReadArmed = false;
                                   if (error || !self->mOwner || !self->mDescriptor.is_open())
                                       return;
                                   if (self->mListening)
                                       self->acceptAll();
                                   else
                                       self->readable();
                               });
    }

    // Reads into `data` (the receiver's own buffer, so nothing is copied twice: a SocketData, or
    // a Room), at most kReadPerTurn bytes per turn of the loop; notes an end of stream or a
    // socket error.
    template <class Data> std::size_t receiveInto(Data& data, std::size_t limit = kReadPerTurn)
    {
        std::size_t taken = 0;
        mMore = false;
        while (!mLost && mTakenThisTurn < kReadPerTurn && mDescriptor.is_open()) {
            if (taken >= limit) {
                mMore = true;
                break;
            }
            // Storage made ready costs nothing to offer whole; a buffer is offered what is there.
            const std::size_t offered =
                std::is_same_v<Data, Room> ? limit : std::max(mAvailable + 1, kSmallestRead);
            const std::size_t want = std::min({kReadPerTurn - mTakenThisTurn, limit - taken, offered});
            data.arriving(mAvailable);
            const ssize_t n = ::recv(fd(), data.prepare(want), want, MSG_DONTWAIT);
            if (n > 0) {
                data.commit(static_cast<std::size_t>(n));
                taken += static_cast<std::size_t>(n);
                mTakenThisTurn += static_cast<std::size_t>(n);
                mAvailable -= std::min(mAvailable, static_cast<std::size_t>(n));
                // A short read took everything there was: no second call to learn that.
                // Bytes that come meanwhile wake the loop again.
                mMore = static_cast<std::size_t>(n) == want;
                if (!mMore)
                    break;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                mMore = false;
                break;
            }
            mLost = true; // end of stream or a socket error
        }
        return taken;
    }

    void readable()
    {
        mTakenThisTurn = 0;
        mReceiverRead = false;
        int available = 0;
        if (::ioctl(fd(), FIONREAD, &available) != 0 || available < 0)
            available = 0;
        mAvailable = static_cast<std::size_t>(available);
        // Readable with nothing to read: its end of stream or an error (or bytes that came
        // just now), learnt by reading.
        if (mAvailable == 0)
            receiveInto(mReceived);
        if (!mReceived.empty() || mAvailable > 0) {
            // The receiver reads in its event, straight into its own buffer; it is told again
            // while its read stopped at a limit and the turn's budget lasts.
            for (;;) {
                mReceiverRead = false;
                mMore = false;
                if (!withOwner([this](Socket* owner) { events()->socketDataAvailable(owner); }))
                    return;
                if (!mReceiverRead) {
                    if (!mLost)
                        receiveInto(mReceived); // kept for its next read, as the bytes had come
                    break;
                }
                if (!mMore || mLost || mTakenThisTurn >= kReadPerTurn || !mDescriptor.is_open())
                    break;
            }
        }
        if (mLost)
            queueDisconnected();
        else
            armRead();
    }

    // Takes what waits on the listener, a bounded number per turn of the loop: connections
    // that come faster than they go must not keep the loop from reading the ones it has
    // (their ends of stream included, which is what frees their descriptors).
    void acceptAll()
    {
        for (int taken = 0; taken < kAcceptPerTurn; ++taken) {
            QuenraDevice::UniqueFd accepted(::accept4(fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
            if (!accepted) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Out of descriptors or memory: pause instead of spinning on a ready listener,
                    // and say so once for the whole episode.
                    if (!mAcceptPaused)
                        QNLogError("[Socket::accept] - %s; accepting pauses until descriptors are free\n",
                                   std::strerror(errno));
                    mAcceptPaused = true;
                    pauseAccepting();
                    return;
                }
                break;
            }
            if (mAcceptPaused) {
                mAcceptPaused = false;
                QNLogInfo("[Socket::accept] - accepting again\n");
            }
            const int one = 1;
            ::setsockopt(accepted.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            bool stillListening = true;
            withOwner([&](Socket* owner) {
                // A client socket takes the descriptor over; without one it is closed here.
                Socket* client = events()->socketCreateNewClientSocket(owner, accepted.get());
                if (!client)
                    return;
                accepted.release();
                events()->socketAccepted(owner, client);
                client->mImpl->withOwner([](Socket* c) { c->mImpl->events()->socketConnected(c, true); });
                client->release(); // the reference made by socketCreateNewClientSocket
                stillListening = mListening;
            });
            if (!mOwner || !stillListening)
                return;
        }
        armRead();
    }

    void pauseAccepting()
    {
        if (!mAcceptPause)
            mAcceptPause = std::make_unique<boost::asio::steady_timer>(mContext);
        mAcceptPause->expires_after(std::chrono::milliseconds(100));
        mAcceptPause->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error && self->mOwner && self->mListening)
                self->armRead();
        });
    }

    enum class Sent
    {
        All,
        Blocked, // the kernel's buffer is full
        Broken,
    };

    // Sends what the kernel takes now, in vectored writes.
    Sent sendQueued()
    {
        iovec parts[kSendParts];
        while (mOutput.sendable() != 0) {
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(mOutput.gather(parts, kSendParts));
            const ssize_t n = ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                mOutput.consume(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!mSendBlocked) {
                    mSendBlocked = true;
                    mBlockedSince = QuenraDevice::SteadyClock::Real().now();
                }
                // A full raised buffer goes back to the bound at once: a reader that keeps up
                // empties it within its next turn and is raised again; one that stopped holds
                // no more than this one raise, and nothing more goes in.
                if (mSendRaised) {
                    mSendRaised = false;
                    setSendBuffer(mSendBound);
                }
                return Sent::Blocked;
            }
            return Sent::Broken;
        }
        return Sent::All;
    }

    void setSendBuffer(int bytes)
    {
        // A failure leaves the buffer as it was: the connection is served all the same.
        (void)::setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }

    // The kernel's buffer, full when the last send stopped, has room again: a reader that
    // made room at once is given a larger buffer, one that took long the bound again. Judged
    // on the wait alone, so a reader that keeps up is never held to the bound for a turn
    // of the loop per buffer's worth of a large post.
    void judgeReader()
    {
        if (!mSendBlocked)
            return;
        mSendBlocked = false;
        if (mSendBound == 0)
            return;
        const auto waited = QuenraDevice::SteadyClock::Real().now() - mBlockedSince;
        if (!mSendRaised && waited <= kQuickDrain &&
            (mHoldsRaise || !mBudget || mBudget->take(Socket::RaisedSendBytes(mSendBound)))) {
            mHoldsRaise = mBudget != nullptr;
            mSendRaised = true;
            setSendBuffer(mSendBound * kRaisedSendBuffer);
        } else if (mSendRaised && waited >= kSlowDrain) {
            mSendRaised = false;
            setSendBuffer(mSendBound);
        }
        // Room again at the bound: what the raise let in has gone to the peer.
        if (!mSendRaised)
            giveBackRaise();
    }

    void flush()
    {
        if (sendQueued() == Sent::Broken) {
            mOutput.clear();
            queueDisconnected();
            return;
        }
        // Bytes behind an open packet wait for its next bytes, which flush again.
        if (mOutput.sendable() != 0)
            armWrite();
    }

    // Sends what was written at the end of the current turn of the loop.
    void queueFlush()
    {
        // Writes made during one turn of the loop leave in one send at its end: a packet's
        // header and payload, and a relay's many packets, cost one system call per peer.
        if (mFlushQueued || mWriteArmed)
            return;
        mFlushQueued = true;
        boost::asio::post(mContext, [self = shared_from_this()] {
            self->mFlushQueued = false;
            if (self->mOwner && self->mDescriptor.is_open())
                self->flush();
        });
    }

    void armWrite()
    {
        if (mWriteArmed || !mDescriptor.is_open())
            return;
        mWriteArmed = true;
        mDescriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                               [self = shared_from_this()](const boost::system::error_code& error) {
                                   self->mWriteArmed = false;
                                   if (error || !self->mOwner || !self->mDescriptor.is_open())
                                       return;
                                   self->judgeReader();
                                   self->flush();
                               });
    }

    // The connection is gone: close now, tell the receiver on a later turn, once.
    void queueDisconnected()
    {
        if (mDisconnectQueued)
            return;
        mDisconnectQueued = true;
        close();
        boost::asio::post(mContext, [self = shared_from_this()] {
            self->withOwner([&](Socket* owner) { self->events()->socketDisconnected(owner); });
        });
    }

    void connectFinished(bool connected)
    {
        if (connected && IsConnectedToItself(fd())) {
            QNLogInfo("[Socket] - a connect met itself on port %d: nothing listens there yet\n",
                      LocalPortOf(fd()));
            connected = false;
        }
        if (connected) {
            mConnected = true;
            armRead();
            if (mOutput.sendable() != 0)
                armWrite();
        }
        withOwner([&](Socket* owner) { events()->socketConnected(owner, connected); });
        if (!connected && mOwner)
            close();
    }
};

Socket::Socket(boost::asio::io_context& context) : mImpl(std::make_shared<Impl>(context))
{
    mImpl->mOwner = this;
}

Socket::Socket(boost::asio::io_context& context, PlatformSocket descriptor) : Socket(context)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    mImpl->adopt(QuenraDevice::UniqueFd(descriptor));
    mImpl->mConnected = mImpl->mDescriptor.is_open();
    mImpl->armRead();
}

Socket::~Socket()
{
    mImpl->mOwner = nullptr;
    mImpl->close();
}

void Socket::release()
{
    const int previous = mRefCount.fetch_sub(1, std::memory_order_acq_rel);
    if (previous <= 0) {
        QNLogError("Attempting to release a dead object!\n");
        std::abort();
    }
    if (previous == 1)
        delete this;
}

bool Socket::serve(const char* address, int port)
{
    if (mImpl->mDescriptor.is_open()) {
        QNLogError("[Socket::serve] - the socket is already in use\n");
        errno = EISCONN;
        return false;
    }
    sockaddr_storage storage;
    socklen_t size = 0;
    bool dualStack = false;
    if (!address) {
        // Every address: one IPv6 socket that also takes IPv4, else IPv4 alone.
        dualStack = FillAddress("::", port, storage, size);
    } else if (!FillAddress(address, port, storage, size)) {
        QNLogError("[Socket::serve] - not a numeric address: %s\n", address);
        errno = EINVAL;
        return false;
    }
    QuenraDevice::UniqueFd fd(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd && dualStack) {
        FillAddress("0.0.0.0", port, storage, size);
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        dualStack = false;
    }
    if (!fd) {
        const int error = errno;
        QNLogError("[Socket::serve] - socket: %s\n", std::strerror(error));
        errno = error;
        return false;
    }
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (dualStack)
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0) {
        const int error = errno;
        QNLogError("[Socket::serve] - cannot listen on %s port %d: %s\n", address ? address : "every address",
                   port, std::strerror(error));
        errno = error; // the caller's to report
        return false;
    }
    mImpl->adopt(std::move(fd));
    mImpl->mListening = true;
    mImpl->armRead();
    return true;
}

bool Socket::connect(const char* address, int port)
{
    if (mImpl->mDescriptor.is_open())
        return false;
    sockaddr_storage storage;
    socklen_t size = 0;
    if (!address || !FillAddress(address, port, storage, size))
        return false;
    QuenraDevice::UniqueFd socket(::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!socket)
        return false;
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const int fd = socket.get();
    mImpl->adopt(std::move(socket));
    if (!mImpl->mDescriptor.is_open())
        return false;
    mImpl->mDisconnectQueued = false;
    mImpl->mLost = false;
    mImpl->mConnectError = 0;
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size);
    std::shared_ptr<Impl> impl = mImpl;
    if (result == 0) {
        boost::asio::post(mImpl->mContext, [impl] {
            if (impl->mOwner)
                impl->connectFinished(true);
        });
        return true;
    }
    if (errno != EINPROGRESS) {
        const int error = errno;
        mImpl->mConnectError = error;
        mImpl->close();
        errno = error; // the caller's to report
        return false;
    }
    mImpl->mDescriptor.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                                  [impl](const boost::system::error_code& error) {
                                      if (error || !impl->mOwner || !impl->mDescriptor.is_open())
                                          return;
                                      int status = 0;
                                      socklen_t length = sizeof status;
                                      ::getsockopt(impl->fd(), SOL_SOCKET, SO_ERROR, &status, &length);
                                      impl->mConnectError = status;
                                      impl->connectFinished(status == 0);
                                  });
    return true;
}

std::size_t Socket::readAll(SocketData& data)
{
    const std::size_t before = data.length();
    data.takeAll(mImpl->mReceived);
    mImpl->mReceiverRead = true;
    if (mImpl->mConnected)
        mImpl->receiveInto(data, data.empty() ? kFirstRead : kReadPerTurn);
    return data.length() - before;
}

std::size_t Socket::readInto(std::uint8_t* at, std::size_t count)
{
    SocketData& early = mImpl->mReceived;
    std::size_t taken = std::min(count, early.length());
    if (taken != 0) {
        std::memcpy(at, early.readOnlyBytes(), taken);
        early.removeFirstBytes(taken);
    }
    mImpl->mReceiverRead = true;
    if (mImpl->mConnected && taken < count) {
        Room room{at + taken};
        taken += mImpl->receiveInto(room, count - taken);
    }
    return taken;
}

bool Socket::write(const void* data, std::size_t length)
{
    if (!mImpl->mConnected)
        return false;
    if (length == 0)
        return true;
    mImpl->mOutput.copy(data, length);
    mImpl->queueFlush();
    return true;
}

bool Socket::writeShared(SharedBytes bytes, std::size_t length)
{
    if (!mImpl->mConnected)
        return false;
    mImpl->mOutput.share(std::move(bytes), length);
    mImpl->queueFlush();
    return true;
}

void Socket::flush()
{
    // While the kernel's buffer is full, the pending write event sends when there is room.
    if (mImpl->mConnected && !mImpl->mWriteArmed && mImpl->mDescriptor.is_open() &&
        mImpl->mOutput.sendable() != 0)
        mImpl->flush();
}

void Socket::beginOthersPacket()
{
    mImpl->mOutput.beginOthers();
}

void Socket::endOthersPacket()
{
    mImpl->mOutput.endOthers();
}

bool Socket::openPacket()
{
    if (!mImpl->mConnected || mImpl->mOutput.packetOpen())
        return false;
    mImpl->mOutput.openPacket();
    return mImpl->mOutput.packetOpen();
}

bool Socket::openPacketBegun() const
{
    return mImpl->mOutput.openPacketBegun();
}

bool Socket::ownOutputWaiting() const
{
    return mImpl->mOutput.ownPending() != 0;
}

bool Socket::withdrawOpenPacket()
{
    if (!mImpl->mOutput.withdrawOpenPacket())
        return false;
    mImpl->queueFlush();
    return true;
}

void Socket::extendPacket(SharedBytes bytes, std::size_t length)
{
    if (!mImpl->mConnected || !mImpl->mOutput.packetOpen())
        return;
    mImpl->mOutput.extendPacket(std::move(bytes), length);
    mImpl->queueFlush();
}

void Socket::closePacket()
{
    if (!mImpl->mOutput.packetOpen())
        return;
    mImpl->mOutput.closePacket();
    mImpl->queueFlush();
}

bool Socket::packetOpen() const
{
    return mImpl->mOutput.packetOpen();
}

void Socket::disconnect()
{
    if (!mImpl->mDescriptor.is_open())
        return;
    // What was written before the close still goes, as far as the kernel takes it now.
    if (mImpl->mConnected)
        mImpl->sendQueued();
    mImpl->queueDisconnected();
}

void Socket::forceDisconnect()
{
    disconnect();
}

bool Socket::isConnected() const
{
    return mImpl->mConnected;
}
bool Socket::isListening() const
{
    return mImpl->mListening;
}
PlatformSocket Socket::descriptor() const
{
    return mImpl->fd();
}
std::size_t Socket::pendingOutput() const
{
    return mImpl->mOutput.pending();
}
std::size_t Socket::bytesSent() const
{
    return mImpl->mOutput.sent();
}
std::size_t Socket::kernelHolds() const
{
    int bytes = 0;
    if (mImpl->fd() < 0 || ::ioctl(mImpl->fd(), SIOCOUTQ, &bytes) != 0 || bytes < 0)
        return 0;
    return static_cast<std::size_t>(bytes);
}
std::size_t Socket::arrivedUnread() const
{
    return mImpl->mReceived.length() + mImpl->mAvailable;
}
int Socket::connectError() const
{
    return mImpl->mConnectError;
}
void Socket::setSendBudget(std::shared_ptr<SendBudget> budget)
{
    mImpl->giveBackRaise();
    mImpl->mBudget = std::move(budget);
}
std::size_t Socket::RaisedSendBytes(int bound)
{
    return static_cast<std::size_t>(std::max(bound, 0)) * (kRaisedSendBuffer - 1);
}
void Socket::boundSendBuffer(int bytes)
{
    mImpl->giveBackRaise();
    mImpl->mSendBound = bytes;
    mImpl->mSendRaised = false;
    if (mImpl->fd() >= 0)
        mImpl->setSendBuffer(bytes);
}
void Socket::setDelegate(ISocketEvents* delegate)
{
    mImpl->mDelegate = delegate;
}
boost::asio::io_context& Socket::context() const
{
    return mImpl->mContext;
}

bool IsLoopbackAddress(const sockaddr_storage& storage)
{
    if (storage.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in&>(storage).sin_addr.s_addr) >> 24) == 127;
    if (storage.ss_family != AF_INET6)
        return false;
    const in6_addr& address = reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&address) || (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 127);
}

std::optional<SocketEnds> EndsOf(int fd)
{
    SocketEnds ends;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ends.local), &ends.localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&ends.peer), &ends.peerSize) != 0)
        return std::nullopt;
    return ends;
}

bool IsConnectedToItself(int fd)
{
    const std::optional<SocketEnds> ends = EndsOf(fd);
    return ends && ends->localSize == ends->peerSize &&
           std::memcmp(&ends->local, &ends->peer, ends->localSize) == 0;
}

bool Socket::peerIsLoopback() const
{
    sockaddr_storage storage;
    socklen_t size = sizeof storage;
    if (mImpl->fd() < 0 || ::getpeername(mImpl->fd(), reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return false;
    return IsLoopbackAddress(storage);
}

bool Socket::peerClosed() const
{
    if (mImpl->fd() < 0)
        return true;
    pollfd state{mImpl->fd(), POLLRDHUP, 0};
    return ::poll(&state, 1, 0) > 0 && (state.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int Socket::localPort() const
{
    return LocalPortOf(mImpl->fd());
}

} // namespace Networking
