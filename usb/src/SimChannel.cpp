#include "SimChannel.h"

#include <chrono>

#include <sys/socket.h>

namespace qnd::usb {

namespace {
// How long a closing client waits for the server to release its device.
constexpr auto kCloseWait = std::chrono::seconds(2);
} // namespace

std::unique_ptr<SimChannel> SimChannel::Connect(const std::string& socketPath, EventHandler onEvent,
                                                ClosedHandler onClosed)
{
    UniqueFd fd = simproto::ConnectUnix(socketPath);
    if (!fd)
        return nullptr;
    return std::unique_ptr<SimChannel>(
        new SimChannel(std::move(fd), std::move(onEvent), std::move(onClosed)));
}

SimChannel::SimChannel(UniqueFd fd, EventHandler onEvent, ClosedHandler onClosed)
    : mFd(std::move(fd)), mOnEvent(std::move(onEvent)), mOnClosed(std::move(onClosed)),
      mReader([this] { readLoop(); })
{
}

SimChannel::~SimChannel()
{
    // Ends the reader's blocking read; the handlers do not run for our own close.
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOnClosed = nullptr;
        mOnEvent = nullptr;
    }
    // Half-close first and wait (bounded) for the server to close its end: it
    // does so only once it has let go of the device this connection opened, so
    // a device closed here is free for the next open, as on a real bus.
    shutdown(mFd.get(), SHUT_WR);
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mReplied.wait_for(lock, kCloseWait, [&] { return mClosed; });
    }
    shutdown(mFd.get(), SHUT_RDWR);
    if (mReader.joinable())
        mReader.join();
}

std::uint32_t SimChannel::nextId()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::uint32_t id = mNextId++;
    if (mNextId == 0)
        mNextId = 1; // 0 marks events
    return id;
}

bool SimChannel::closed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mClosed;
}

bool SimChannel::call(const simproto::Writer& request, simproto::Reply& reply)
{
    simproto::Reader header(request.body());
    const std::uint32_t id = header.id();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mClosed)
            return false;
        mWaiting[id];
    }
    bool sent = false;
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        sent = simproto::WriteFrame(mFd.get(), request.body());
    }
    std::unique_lock<std::mutex> lock(mMutex);
    if (sent)
        mReplied.wait(lock, [&] { return mClosed || mWaiting[id].has_value(); });
    const bool answered = mWaiting[id].has_value();
    if (answered)
        reply = std::move(*mWaiting[id]);
    mWaiting.erase(id);
    return answered;
}

void SimChannel::readLoop()
{
    std::vector<std::uint8_t> body;
    while (simproto::ReadFrame(mFd.get(), body)) {
        simproto::Reader reader(body);
        if (reader.type() == simproto::Type::Reply) {
            simproto::Reply reply;
            if (!reader.ok() || !simproto::ReadReply(reader, reply))
                break;
            std::lock_guard<std::mutex> lock(mMutex);
            const auto waiting = mWaiting.find(reader.id());
            if (waiting == mWaiting.end())
                break; // a reply nobody asked for: the peer is confused
            waiting->second = std::move(reply);
            mReplied.notify_all();
        } else if (reader.type() == simproto::Type::Event) {
            std::uint8_t arrived = 0;
            DeviceInfo device;
            if (!reader.u8(arrived) || !reader.device(device) || !reader.finished())
                break;
            EventHandler handler;
            {
                std::lock_guard<std::mutex> lock(mMutex);
                handler = mOnEvent;
            }
            if (handler)
                handler(arrived != 0, device);
        } else {
            break;
        }
    }
    shutdown(mFd.get(), SHUT_RDWR);
    ClosedHandler onClosed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        onClosed = mOnClosed;
        mReplied.notify_all();
    }
    if (onClosed)
        onClosed();
}

} // namespace qnd::usb
