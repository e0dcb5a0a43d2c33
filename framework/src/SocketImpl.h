#pragma once

// A socket's state and its work on the loop: reading into its receiver's storage, accepting,
// sending its queued output and following its peer's pace with the send buffer. Shared with
// the loop's pending handlers (Socket.h: Socket::Impl).

#include "QuenraDevice/Networking/Socket.h"

#include "OutputQueue.h"

#include "QuenraDevice/UniqueFd.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <type_traits>

namespace Networking {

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
int LocalPortOf(int fd);
// Fills `storage` with the numeric `address` and `port`; false when it is no numeric address.
bool FillAddress(const char* address, int port, sockaddr_storage& storage, socklen_t& size);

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
    // The peer's pace (Socket::pace): whether the kernel's buffer was full at the last send,
    // since when that wait is counted, and what was counted so far.
    bool mFull = false;
    std::chrono::steady_clock::time_point mFullSince{};
    std::size_t mPacedBytes = 0;
    std::chrono::steady_clock::duration mPacedWait{};

    ISocketEvents* events() { return mDelegate ? mDelegate : mOwner; }
    int fd() { return mDescriptor.is_open() ? mDescriptor.native_handle() : -1; }

    // The stream descriptor owns `fd` from here on; one it cannot take is closed.
    void adopt(QuenraDevice::UniqueFd fd);

    // The kernel holds no more than the bound again (or the socket closed): a raise's room goes
    // back to the budget.
    void giveBackRaise();

    void close();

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

    void armRead();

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

    void readable();

    // Takes what waits on the listener, a bounded number per turn of the loop: connections
    // that come faster than they go must not keep the loop from reading the ones it has
    // (their ends of stream included, which is what frees their descriptors).
    void acceptAll();

    void pauseAccepting();

    enum class Sent
    {
        All,
        Blocked, // the kernel's buffer is full
        Broken,
    };

    // Sends what the kernel takes now, in vectored writes.
    Sent sendQueued();
    // A send ended with `paced` bytes taken since the buffer was full, and the buffer `full` now.
    void notePace(std::size_t paced, bool full);

    void setSendBuffer(int bytes);

    // The kernel's buffer, full when the last send stopped, has room again: a reader that
    // made room at once is given a larger buffer, one that took long the bound again. Judged
    // on the wait alone, so a reader that keeps up is never held to the bound for a turn
    // of the loop per buffer's worth of a large post.
    void judgeReader();

    void flush();

    // Sends what was written at the end of the current turn of the loop.
    void queueFlush();

    void armWrite();

    // The connection is gone: close now, tell the receiver on a later turn, once.
    void queueDisconnected();

    void connectFinished(bool connected);
};

} // namespace Networking
