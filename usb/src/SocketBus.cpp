#include "SimChannel.h"
#include "qnd/usb/HotplugDispatcher.h"

#include <atomic>
#include <cstring>
#include <map>

namespace qnd::usb {

namespace {

using simproto::Reply;
using simproto::Type;
using simproto::Writer;

// Time between attempts to reach a server that went away.
constexpr auto kReconnectInterval = std::chrono::milliseconds(200);

class SocketDevice final : public Device
{
public:
    SocketDevice(std::unique_ptr<SimChannel> channel, DeviceInfo info)
        : mChannel(std::move(channel)), mInfo(std::move(info))
    {
    }

    const DeviceInfo& info() const override { return mInfo; }

    int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length, unsigned timeoutMs,
                        int* transferred) override
    {
        if (transferred != nullptr)
            *transferred = 0;
        if (data == nullptr && length > 0)
            return kErrorInvalidParam;
        const bool in = (requestType & 0x80) != 0;
        Writer request_(Type::Control, mChannel->nextId());
        request_.u8(requestType).u8(request).u16(value).u16(index).u16(length).u32(timeoutMs);
        request_.block(data, in ? 0 : length);
        return finish(request_, in ? data : nullptr, length, transferred);
    }

    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                     unsigned timeoutMs) override
    {
        return pipeTransfer(endpoint, data, length, transferred, timeoutMs);
    }

    int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                          unsigned timeoutMs) override
    {
        return pipeTransfer(endpoint, data, length, transferred, timeoutMs);
    }

    void cancelTransfers(std::uint8_t endpoint) override { simple(Type::Cancel, endpoint); }
    void resumeTransfers(std::uint8_t endpoint) override { simple(Type::Resume, endpoint); }
    int clearHalt(std::uint8_t endpoint) override { return simple(Type::ClearHalt, endpoint); }

    int reset() override
    {
        Writer request(Type::Reset, mChannel->nextId());
        Reply reply;
        return mChannel->call(request, reply) ? reply.status : kErrorNoDevice;
    }

private:
    int simple(Type type, std::uint8_t endpoint)
    {
        Writer request(type, mChannel->nextId());
        request.u8(endpoint);
        Reply reply;
        return mChannel->call(request, reply) ? reply.status : kErrorNoDevice;
    }

    int pipeTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                     unsigned timeoutMs)
    {
        if (transferred != nullptr)
            *transferred = 0;
        if (length < 0 || (data == nullptr && length > 0) ||
            static_cast<std::uint32_t>(length) > simproto::kMaxTransferLength)
            return kErrorInvalidParam;
        const bool in = (endpoint & 0x80) != 0;
        Writer request(Type::Transfer, mChannel->nextId());
        request.u8(endpoint).u32(static_cast<std::uint32_t>(length)).u32(timeoutMs);
        request.block(data, in ? 0 : static_cast<std::size_t>(length));
        return finish(request, in ? data : nullptr, static_cast<std::size_t>(length), transferred);
    }

    // Sends a transfer and takes its answer: IN bytes into `in` (at most
    // `room`; the server never sends more, a confused one is cut short).
    int finish(const Writer& request, std::uint8_t* in, std::size_t room, int* transferred)
    {
        Reply reply;
        if (!mChannel->call(request, reply))
            return kErrorNoDevice;
        const std::size_t copied = std::min(reply.data.size(), in != nullptr ? room : 0);
        if (copied > 0)
            std::memcpy(in, reply.data.data(), copied);
        if (transferred != nullptr) {
            const long moved = std::strtol(reply.text.c_str(), nullptr, 10);
            *transferred =
                in != nullptr
                    ? static_cast<int>(copied)
                    : static_cast<int>(std::max(0L, std::min<long>(moved, static_cast<long>(room))));
        }
        return reply.status;
    }

    std::unique_ptr<SimChannel> mChannel;
    const DeviceInfo mInfo;
};

class SocketBus final : public Bus
{
public:
    explicit SocketBus(std::string socketPath) : mPath(std::move(socketPath)) {}

    ~SocketBus() override
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        mChanged.notify_all();
        if (mWatcher.joinable())
            mWatcher.join();
        // Outside every lock: a channel's reader may be in one of our handlers.
        std::unique_ptr<SimChannel> events;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            events = std::move(mEvents);
        }
        events.reset();
        mRequests.reset();
    }

    std::vector<DeviceInfo> enumerate() override
    {
        std::lock_guard<std::mutex> lock(mRequestMutex);
        // One retry: the server may have been restarted since the last call.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!mRequests || mRequests->closed())
                mRequests = SimChannel::Connect(mPath);
            if (!mRequests)
                return {};
            Reply reply;
            if (mRequests->call(Writer(Type::Enumerate, mRequests->nextId()), reply))
                return reply.devices;
            mRequests.reset();
        }
        return {};
    }

    int open(const std::string& hardwarePath, std::unique_ptr<Device>& device) override
    {
        device.reset();
        // A connection of its own: the server ties the open to it, so the
        // device is released when this process ends, however it ends.
        auto channel = SimChannel::Connect(mPath);
        if (!channel)
            return kErrorNoDevice;
        Writer open(Type::Open, channel->nextId());
        open.string(hardwarePath);
        Reply reply;
        if (!channel->call(open, reply))
            return kErrorNoDevice;
        if (reply.status != kSuccess)
            return reply.status;
        if (reply.devices.size() != 1)
            return kErrorIo;
        device = std::make_unique<SocketDevice>(std::move(channel), reply.devices.front());
        return kSuccess;
    }

    int subscribe(HotplugCallback callback) override
    {
        const int token = mDispatcher.subscribe(std::move(callback));
        if (token <= 0)
            return token;
        std::lock_guard<std::mutex> lock(mConnectMutex);
        if (!mWatcher.joinable()) {
            // The first snapshot is what this process could enumerate already:
            // no notices for it. After a lost connection the watcher reports
            // the difference.
            connectEvents(false);
            mWatcher = std::thread([this] { watch(); });
        }
        return token;
    }

    void unsubscribe(int token) override { mDispatcher.unsubscribe(token); }

private:
    // Under mConnectMutex. Opens the event connection and subscribes; with
    // `report`, announces the devices that were not known.
    bool connectEvents(bool report)
    {
        auto channel = SimChannel::Connect(
            mPath, [this](bool arrived, const DeviceInfo& device) { event(arrived, device); },
            [this] {
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    mLost = true;
                }
                mChanged.notify_all();
            });
        if (!channel)
            return false;
        Reply reply;
        if (!channel->call(Writer(Type::Subscribe, channel->nextId()), reply))
            return false;
        {
            std::lock_guard<std::mutex> knownLock(mKnownMutex);
            for (const auto& device : reply.devices) {
                if (mKnown.emplace(device.hardwarePath, device).second && report)
                    mDispatcher.notify(true, device);
            }
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mLost = channel->closed();
        mEvents = std::move(channel);
        return true;
    }

    // On the event connection's reader thread. A device in the subscription's
    // snapshot may be announced once more; the known set drops the repeat.
    void event(bool arrived, const DeviceInfo& device)
    {
        std::lock_guard<std::mutex> lock(mKnownMutex);
        if (arrived) {
            if (!mKnown.emplace(device.hardwarePath, device).second)
                return;
        } else if (mKnown.erase(device.hardwarePath) == 0) {
            return;
        }
        mDispatcher.notify(arrived, device);
    }

    // Keeps the event connection up: when the server goes away every device
    // it served is reported removed; when it is back, what it has is
    // reported arrived.
    void watch()
    {
        for (;;) {
            std::unique_ptr<SimChannel> lost;
            {
                std::unique_lock<std::mutex> lock(mMutex);
                mChanged.wait(lock, [&] { return mStopping || mLost || !mEvents; });
                if (mStopping)
                    return;
                lost = std::move(mEvents);
            }
            if (lost) {
                lost.reset();
                std::lock_guard<std::mutex> knownLock(mKnownMutex);
                for (const auto& entry : mKnown)
                    mDispatcher.notify(false, entry.second);
                mKnown.clear();
                Log(3, "[SocketBus] - lost the simulation bus at " + mPath + "\n");
            }
            for (;;) {
                {
                    std::lock_guard<std::mutex> connectLock(mConnectMutex);
                    if (connectEvents(true))
                        break;
                }
                std::unique_lock<std::mutex> lock(mMutex);
                if (mChanged.wait_for(lock, kReconnectInterval, [&] { return mStopping; }))
                    return;
            }
        }
    }

    const std::string mPath;
    std::mutex mRequestMutex; // guards mRequests: one enumerate at a time
    std::unique_ptr<SimChannel> mRequests;
    std::mutex mConnectMutex; // one connection attempt at a time; guards mWatcher's start
    std::mutex mMutex;        // guards mEvents, mLost, mStopping; never held while a channel closes
    std::condition_variable mChanged;
    std::unique_ptr<SimChannel> mEvents;
    bool mLost = false;
    bool mStopping = false;
    std::thread mWatcher;
    std::mutex mKnownMutex;
    std::map<std::string, DeviceInfo> mKnown;
    HotplugDispatcher mDispatcher;
};

} // namespace

std::unique_ptr<Bus> CreateSimulationBus(const std::string& socketPath)
{
    return std::make_unique<SocketBus>(socketPath);
}

} // namespace qnd::usb
