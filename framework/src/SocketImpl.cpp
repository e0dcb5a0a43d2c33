#include "SocketImpl.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/SteadyClock.h"

#include <boost/asio/post.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>

namespace Networking {

void Socket::Impl::adopt(QuenraDevice::UniqueFd fd)
{
    boost::system::error_code error;
    mDescriptor.assign(fd.get(), error);
    if (!error)
        fd.release();
}

void Socket::Impl::giveBackRaise()
{
    if (mHoldsRaise && mBudget)
        mBudget->give(Socket::RaisedSendBytes(mSendBound));
    mHoldsRaise = false;
}

void Socket::Impl::close()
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

void Socket::Impl::armRead()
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

void Socket::Impl::readable()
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

void Socket::Impl::acceptAll()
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

void Socket::Impl::pauseAccepting()
{
    if (!mAcceptPause)
        mAcceptPause = std::make_unique<boost::asio::steady_timer>(mContext);
    mAcceptPause->expires_after(std::chrono::milliseconds(100));
    mAcceptPause->async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error && self->mOwner && self->mListening)
            self->armRead();
    });
}

Socket::Impl::Sent Socket::Impl::sendQueued()
{
    iovec parts[kSendParts];
    std::size_t paced = 0;
    while (mOutput.sendable() != 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(mOutput.gather(parts, kSendParts));
        const ssize_t n = ::sendmsg(fd(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            mOutput.consume(static_cast<std::size_t>(n));
            if (mFull)
                paced += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            notePace(paced, true);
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
    notePace(paced, false);
    return Sent::All;
}

void Socket::Impl::notePace(std::size_t paced, bool full)
{
    if (!mFull && !full)
        return;
    // Once the buffer was full, what the kernel takes is what the peer made room for, over the
    // time it had bytes waiting: bytes that fit at once would say nothing of its pace.
    const auto now = QuenraDevice::SteadyClock::Real().now();
    if (mFull) {
        mPacedBytes += paced;
        mPacedWait += now - mFullSince;
    }
    mFull = full;
    mFullSince = now;
}

void Socket::Impl::setSendBuffer(int bytes)
{
    // A failure leaves the buffer as it was: the connection is served all the same.
    (void)::setsockopt(fd(), SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void Socket::Impl::judgeReader()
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

void Socket::Impl::flush()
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

void Socket::Impl::queueFlush()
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

void Socket::Impl::armWrite()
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

void Socket::Impl::queueDisconnected()
{
    if (mDisconnectQueued)
        return;
    mDisconnectQueued = true;
    close();
    boost::asio::post(mContext, [self = shared_from_this()] {
        self->withOwner([&](Socket* owner) { self->events()->socketDisconnected(owner); });
    });
}

void Socket::Impl::connectFinished(bool connected)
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

} // namespace Networking
