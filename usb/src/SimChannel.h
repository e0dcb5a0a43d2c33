#pragma once

// One connection to the simulation bus server: requests from any thread, each
// waiting for its own reply, which a reader thread routes by id. Events go to
// a handler on the reader thread.

#include "qnd/usb/SimProtocol.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qnd::usb {

class SimChannel
{
public:
    using EventHandler = std::function<void(bool arrived, const DeviceInfo& device)>;
    using ClosedHandler = std::function<void()>;

    // Null when the server cannot be reached.
    static std::unique_ptr<SimChannel> Connect(const std::string& socketPath, EventHandler onEvent = nullptr,
                                               ClosedHandler onClosed = nullptr);
    ~SimChannel();
    SimChannel(const SimChannel&) = delete;
    SimChannel& operator=(const SimChannel&) = delete;

    std::uint32_t nextId();
    // Sends the request and waits for its reply; false when the connection is
    // (or goes) down.
    bool call(const simproto::Writer& request, simproto::Reply& reply);
    bool closed() const;

private:
    SimChannel(UniqueFd fd, EventHandler onEvent, ClosedHandler onClosed);
    void readLoop();

    const UniqueFd mFd; // closed after the reader has ended
    EventHandler mOnEvent;
    ClosedHandler mOnClosed;
    std::mutex mWriteMutex;
    mutable std::mutex mMutex;
    std::condition_variable mReplied;
    std::map<std::uint32_t, std::optional<simproto::Reply>> mWaiting;
    std::uint32_t mNextId = 1;
    bool mClosed = false;
    std::thread mReader;
};

} // namespace qnd::usb
