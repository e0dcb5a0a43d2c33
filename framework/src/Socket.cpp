/*
 * A stream socket handle whose state lives in a shared Impl. Asynchronous handlers capture that
 * Impl, so they can still run after the handle is gone, and each checks mOwner before acting. The
 * handle can listen, connect without blocking, or adopt an existing descriptor. Incoming bytes
 * that arrived before the reader asked wait in mReceived and are handed out first, ahead of any
 * new read from the descriptor. Outgoing bytes, including packets that are opened, extended and
 * closed in steps, go into mOutput and are sent by queueFlush.
 */
#include "SocketImpl.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/SteadyClock.h"

#include <boost/asio/post.hpp>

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
#include <cstdlib>
#include <cstring>

namespace Networking {

// The Impl is shared, not owned outright, so that handlers posted to the context can hold it after
// this Socket is destroyed. mOwner is how those handlers see whether the Socket still exists.
Socket::Socket(boost::asio::io_context& context) : mImpl(std::make_shared<Impl>(context))
{
    mImpl->mOwner = this;
}

// Used for a descriptor that already exists. It is switched to non-blocking; if F_GETFL fails, its
// flags are left as they are. The socket counts as connected only when the adoption left the
// descriptor open.
Socket::Socket(boost::asio::io_context& context, PlatformSocket descriptor) : Socket(context)
{
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags >= 0)
        ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK);
    mImpl->adopt(QuenraDevice::UniqueFd(descriptor));
    mImpl->mConnected = mImpl->mDescriptor.is_open();
    mImpl->armRead();
}

// mOwner is cleared before closing, so any handler still queued finds it null and returns without
// calling back into a destroyed Socket.
Socket::~Socket()
{
    mImpl->mOwner = nullptr;
    mImpl->close();
}

// fetch_sub returns the count from before the decrement. From 2 the object stays alive; from 1
// this was the last reference and it is deleted; from 0 or below it was already released, which
// aborts.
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

// A null address means every address. Each failure returns false with errno set: EISCONN when a
// descriptor is already open, EINVAL for an address that is not numeric, or the system call's own
// error.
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
    // When the IPv6 socket cannot be made, the same port is served on IPv4 alone.
    if (!fd && dualStack) {
        FillAddress("0.0.0.0", port, storage, size);
        fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        dualStack = false;
    }
    if (!fd) {
        // errno is saved before logging and restored after, because the logging call may change it
        // before the caller reads it.
        const int error = errno;
        QNLogError("[Socket::serve] - socket: %s\n", std::strerror(error));
        errno = error;
        return false;
    }
    const int one = 1;
    const int zero = 0;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY lets the one IPv6 socket also accept IPv4 peers.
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

// Returns false, without calling connect, when the socket is already in use or the address is null
// or not numeric. A true result only means the attempt started: the outcome arrives through
// connectFinished, with mConnectError holding the error.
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
    // The descriptor number is taken before the move, since the UniqueFd is empty afterwards.
    const int fd = socket.get();
    mImpl->adopt(std::move(socket));
    if (!mImpl->mDescriptor.is_open())
        return false;
    // Flags left from an earlier connection are cleared before the new attempt starts.
    mImpl->mDisconnectQueued = false;
    mImpl->mLost = false;
    mImpl->mConnectError = 0;
    const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&storage), size);
    std::shared_ptr<Impl> impl = mImpl;
    if (result == 0) {
        // Even an immediate success is reported through the context, so the delegate never hears
        // of it from inside connect.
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
    // A non-blocking connect that is in progress finishes when the socket becomes writable.
    // SO_ERROR then gives its result, with 0 meaning success.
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

// Returns only the bytes added by this call. Bytes buffered earlier come first; a further read
// asks for kFirstRead when the buffer was empty and for kReadPerTurn otherwise.
std::size_t Socket::readAll(SocketData& data)
{
    const std::size_t before = data.length();
    data.takeAll(mImpl->mReceived);
    mImpl->mReceiverRead = true;
    if (mImpl->mConnected)
        mImpl->receiveInto(data, data.empty() ? kFirstRead : kReadPerTurn);
    return data.length() - before;
}

// With 10 bytes buffered, a count of 4 copies 4 and leaves 6 buffered, with no read. A count of 16
// copies all 10, then reads at most 6 more straight into the caller's memory.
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

// Fails only when not connected. A zero length succeeds without queuing anything.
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

// Sends now only when no write event is pending, so this never races the pending event's own send.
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

// Fails when not connected or when a packet is already open. After opening, it reports packetOpen
// so that a failed open also returns false.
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

// Ignored when not connected or when no packet is open.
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

// Bytes already queued are pushed to the kernel before the disconnect is queued, so the close
// follows them.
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
// Includes a stall still in progress: with 2 s recorded and the buffer full for the last 0.5 s,
// the wait reported is 2.5 s.
Socket::Pace Socket::pace() const
{
    auto waited = mImpl->mPacedWait;
    if (mImpl->mFull)
        waited += QuenraDevice::SteadyClock::Real().now() - mImpl->mFullSince;
    return {mImpl->mPacedBytes, std::chrono::duration<double>(waited).count()};
}
// SIOCOUTQ gives the bytes still in the kernel's send queue. It returns 0 when there is no
// descriptor or when the ioctl fails.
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
// A negative bound counts as 0. Otherwise the result is bound times one less than
// kRaisedSendBuffer.
std::size_t Socket::RaisedSendBytes(int bound)
{
    return static_cast<std::size_t>(std::max(bound, 0)) * (kRaisedSendBuffer - 1);
}
// Any raise is given back before the bound changes, as setSendBudget does. The bound is applied to
// the socket now only when a descriptor exists.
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

bool Socket::peerIsLoopback() const
{
    sockaddr_storage storage;
    socklen_t size = sizeof storage;
    if (mImpl->fd() < 0 || ::getpeername(mImpl->fd(), reinterpret_cast<sockaddr*>(&storage), &size) != 0)
        return false;
    return IsLoopbackAddress(storage);
}

// A zero-timeout poll, so it never blocks. POLLRDHUP reports that the peer shut down its writing,
// and a socket with no descriptor counts as closed.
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
