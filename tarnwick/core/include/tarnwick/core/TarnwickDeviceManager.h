#pragma once

// The SDK's process-wide device manager: the global properties, one device per
// device index, the active device chosen by "DeviceType", and the delivery of
// device messages to the application's handlers on one message thread.

#include "tarnwick/core/TWTypes.h"
#include "tarnwick/core/TarnwickDevice.h"
#include "tarnwick/usb/USBNotification.h"
#include "tarnwick/utilities/BoundedBuffer.h"
#include "tarnwick/utilities/ReadWriteMutex.h"

#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class TarnwickDeviceManager : public std::enable_shared_from_this<TarnwickDeviceManager>
{
public:
    static constexpr std::size_t kMessageQueueCapacity = 50;

    static std::shared_ptr<TarnwickDeviceManager> Instance();
    static int Destroy();
    static void Reset();
    static void InitGlobalProperties();
    static std::string USBConnections();
    static std::string PropertiesDump();
    static int GetContext();
    static int Translate(const std::string& deviceType);
    static bool ValidateContextValue(const std::string& deviceType);

    ~TarnwickDeviceManager();
    TarnwickDeviceManager(const TarnwickDeviceManager&) = delete;
    TarnwickDeviceManager& operator=(const TarnwickDeviceManager&) = delete;

    TW_ResultType IsActiveDeviceConnected(bool rethrow);
    std::shared_ptr<TarnwickDevice> ActiveDevice();
    // The device of the selected type when this process has it open (it may have been
    // detached since); null otherwise. Opens nothing: the selected type's device may be
    // another process's instrument.
    std::shared_ptr<TarnwickDevice> OpenedActiveDevice();
    // The writer of the option "Reset".
    void Reset(const std::string& deviceType);
    // Before a new open of the device at `index` by its place on the bus: a device there
    // that left (or none) no longer binds the index to its unit.
    void ReleaseDeparted(int index);
    // The hardware path of the unit the device at `index` was opened on; empty when none.
    std::string BoundPath(int index);

    TW_ResultType AddDeviceMessageHandler(TW_DeviceMessageCallback handler, void* user);
    TW_ResultType RemoveDeviceMessageHandler(TW_DeviceMessageCallback handler);
    void StartMessageThread();
    void StopMessageThread();
    // Producers' entry: device event threads, the attach notifier, the interface.
    void EventCallback(const std::string& serial, unsigned long parameter, unsigned long code);
    // The interface's own posts: queued only when there is room now, so that a
    // caller holding the interface never waits for the message thread.
    void PostEvent(const std::string& serial, unsigned long code);
    // True on this manager's message thread (inside a device-message handler).
    bool IsMessageThread() const;
    // Waits, at most `limit`, until `device` is marked detached and every
    // message queued by then has been handed to the handlers.
    bool WaitForDetachDelivered(const TarnwickDevice& device, std::chrono::milliseconds limit);

    // The message of an event code; false when the code has none.
    static bool MapEventToMessage(unsigned long code, int& message);

private:
    using Entry = std::pair<int, std::string>;
    using Queue = Orvesta::Utilities::BoostHelpers::BoundedBuffer<Entry>;

    // What the message thread shares with the manager; the thread keeps its
    // own references, so that it may outlive a manager destroyed on it.
    struct MessageSide
    {
        std::map<TW_DeviceMessageCallback, void*> handlers;
        Orvesta::Utilities::BoostHelpers::ReadWriteMutex lock;
        std::atomic<bool> stop{false};
        std::atomic<std::thread::id> consumer{};
        // Queued and delivered entries, for WaitForDetachDelivered.
        std::mutex countMutex;
        std::condition_variable countChanged;
        std::uint64_t queued = 0;
        std::uint64_t delivered = 0;
    };

    // Device event threads and the attach notifier reach the manager through a
    // weak reference they lock for the length of one event. Should such an
    // event hold the last reference when Destroy drops the singleton, the
    // manager would be torn down on that thread (which then detaches itself),
    // after Destroy returned and possibly while the process is ending. Destroy
    // therefore closes this gate to new events and waits, bounded, for those
    // in flight, so that the manager goes on the thread that destroys it.
    class CallbackGate
    {
    public:
        bool Enter();
        void Leave();
        // No event enters any more; waits until none is inside.
        void CloseAndWait(std::chrono::milliseconds limit);

    private:
        std::mutex mMutex;
        std::condition_variable mIdle;
        unsigned mInside = 0;
        bool mClosed = false;
    };
    using Callback = std::function<void(const std::string&, unsigned long, unsigned long)>;
    static constexpr std::chrono::seconds kCallbackWaitLimit{10};

    TarnwickDeviceManager();
    // EventCallback as device event threads and the notifier call it.
    Callback GatedEventCallback();
    static void MessageThread(std::shared_ptr<MessageSide> side, std::shared_ptr<Queue> queue);
    static void MessageThreadInternal(MessageSide& side, Queue& queue);
    std::shared_ptr<TarnwickDevice> DeviceFor(int index);
    void Route(const std::string& serial, unsigned long code, bool mayWait);

    static std::mutex smInstanceMutex;
    static std::shared_ptr<TarnwickDeviceManager> mDeviceManager;

    std::shared_ptr<MessageSide> mMessageSide;
    std::shared_ptr<CallbackGate> mCallbackGate;
    std::shared_ptr<LowLevel::USBNotification> mNotification;
    std::unique_ptr<boost::thread> mMessageThread;
    boost::mutex mThreadMutex;
    std::mutex mQueueMutex;
    std::shared_ptr<Queue> mQueue;

    std::mutex mConnectMutex; // one connection at a time
    std::mutex mDeviceMutex;  // the device map and the property set
    std::shared_ptr<Utilities::Configuration::Properties> mPropertySet;
    std::map<int, std::shared_ptr<TarnwickDevice>> mDevices;
    // The unit each device index was first opened on, by hardware path. A device that left
    // is opened again at its own path only: after its departure another unit takes its
    // place on the bus, and a handle must not reach that one.
    std::map<int, std::string> mBoundPaths;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
