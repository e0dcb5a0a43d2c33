// The device-message side of the device manager: handler table, message
// queue, message thread and event routing.

#include "tarnwick/core/TarnwickDeviceManager.h"

#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

using Orvesta::Utilities::BoostHelpers::ReadLock;
using Orvesta::Utilities::BoostHelpers::WriteLock;

namespace {
// Sentinel text carried by the entry that StopMessageThread pushes. The loop in
// MessageThreadInternal returns when it pops an entry whose text equals it.
const char* const kStopText = "LastTarnwickEver";
}

// The handler table is keyed by the handler, so adding the same handler again only replaces its
// user pointer. A null handler returns 13 and registers nothing.
TW_ResultType TarnwickDeviceManager::AddDeviceMessageHandler(TW_DeviceMessageCallback handler, void* user)
{
    if (handler == nullptr)
        return 13;
    {
        WriteLock lock(mMessageSide->lock);
        mMessageSide->handlers[handler] = user;
    }
    // Called after the write lock is released. StartMessageThread returns at once if a thread
    // already exists, so only the first add starts anything.
    StartMessageThread();
    return 0;
}

// A null handler clears the whole table, and removing an unregistered handler changes nothing. The
// method always returns 0. The thread is stopped only when the table ends up empty.
TW_ResultType TarnwickDeviceManager::RemoveDeviceMessageHandler(TW_DeviceMessageCallback handler)
{
    bool empty = false;
    {
        WriteLock lock(mMessageSide->lock);
        if (handler == nullptr)
            mMessageSide->handlers.clear();
        else
            mMessageSide->handlers.erase(handler);
        // Read under the same lock as the erase, so the stop decision matches the table just left.
        empty = mMessageSide->handlers.empty();
    }
    // Joined without the handler lock: the message thread may be waiting for it.
    if (empty)
        StopMessageThread();
    return 0;
}

// mThreadMutex makes start and stop exclusive, so two callers cannot create two threads. The gated
// event callback is installed last, after the queue and thread exist for Route to use.
void TarnwickDeviceManager::StartMessageThread()
{
    boost::unique_lock<boost::mutex> lock(mThreadMutex);
    if (mMessageThread)
        return;
    // A fresh side for each run: a thread detached from an earlier run keeps its own.
    auto side = mMessageSide;
    // A previous StopMessageThread may have set stop on this side. Without clearing it, the new
    // thread would leave its loop at once.
    side->stop = false;
    auto queue = std::make_shared<Queue>(kMessageQueueCapacity);
    {
        std::lock_guard<std::mutex> queueLock(mQueueMutex);
        // Published under mQueueMutex because Route and WaitForDetachDelivered read mQueue from
        // other threads.
        mQueue = queue;
    }
    // The thread receives its own shared references to the side and the queue. They stay valid
    // after StopMessageThread swaps mQueue out or replaces mMessageSide.
    mMessageThread = std::make_unique<boost::thread>(&TarnwickDeviceManager::MessageThread, side, queue);
    if (mNotification)
        mNotification->SetEventCallback(GatedEventCallback());
}

// The steps run in this order: set stop and wake count waiters, unhook the event callback, take
// the queue out of mQueue so Route sees none, wake the consumer with the stop entry, then join or
// detach.
void TarnwickDeviceManager::StopMessageThread()
{
    boost::unique_lock<boost::mutex> lock(mThreadMutex);
    if (!mMessageThread)
        return;
    mMessageSide->stop = true;
    {
        std::lock_guard<std::mutex> countLock(mMessageSide->countMutex);
        mMessageSide->countChanged.notify_all();
    }
    if (mNotification)
        mNotification->SetEventCallback(LowLevel::USBNotification::EventCallback());
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard<std::mutex> queueLock(mQueueMutex);
        queue.swap(mQueue);
    }
    if (queue) {
        // A consumer waiting in Pop receives an entry with kStopText and returns, even if it
        // missed the stop flag.
        queue->PushResetToken(Entry(-1, kStopText));
        queue->Close(); // producers waiting for room return at once
    }
    boost::this_thread::yield();
    // If a handler removes the last handler, this runs on the message thread itself. Joining would
    // then wait on its own thread.
    if (mMessageThread->get_id() == boost::this_thread::get_id()) {
        // Stopped from a handler: the thread ends on the stop flag after it
        // returns, holding its own references.
        mMessageSide = std::make_shared<MessageSide>();
        mMessageThread->detach();
    } else
        mMessageThread->join();
    mMessageThread.reset();
}

// Records its thread id as consumer so IsMessageThread can recognise calls made from handlers. Any
// exception from the loop is swallowed so that queue->Close() is still reached.
void TarnwickDeviceManager::MessageThread(std::shared_ptr<MessageSide> side, std::shared_ptr<Queue> queue)
{
    side->consumer = std::this_thread::get_id();
    try {
        MessageThreadInternal(*side, *queue);
    } catch (...) {
    }
    // Nobody takes messages any more: producers must not wait for room.
    queue->Close();
}

// Each popped entry is delivered to every handler under a read lock, so the table cannot change
// mid-delivery. The stop flag is checked before each pop, after it, and before each handler call.
void TarnwickDeviceManager::MessageThreadInternal(MessageSide& side, Queue& queue)
{
    while (!side.stop) {
        const Entry entry = queue.Pop();
        if (entry.second == kStopText || side.stop)
            return;
        {
            ReadLock lock(side.lock);
            for (const auto& [handler, user] : side.handlers) {
                if (side.stop)
                    return;
                try {
                    // Attach messages always get the fixed text "unknown" and flag 0. Every other
                    // message passes the serial from the entry and flag 1.
                    if (entry.first == eDeviceAttached)
                        handler(eDeviceAttached, "unknown", 0, user);
                    else
                        handler(static_cast<TW_DeviceMessage>(entry.first), entry.second.c_str(), 1, user);
                } catch (...) {
                }
            }
        }
        // Counts an entry once the handler loop is done, even with an empty table. An early return
        // above skips the count. WaitForDetachDelivered compares this against queued.
        std::lock_guard<std::mutex> countLock(side.countMutex);
        ++side.delivered;
        side.countChanged.notify_all();
    }
}

// Returns false for codes that have no message, and Route then drops them. Example: 0x2252 gives
// 13+2=15. The two eight-code ranges interleave: 0x2212 gives 30+4=34 and 0x2222 gives 31+4=35,
// covering 30 to 45.
bool TarnwickDeviceManager::MapEventToMessage(unsigned long code, int& message)
{
    if (code == 1 || code == 0x2201)
        message = eDeviceButtonPressed;
    else if (code == 0)
        message = eDeviceButtonReleased;
    else if (code == 0x2009)
        message = eDeviceDisconnected;
    else if (code == 0x2008)
        message = eDeviceAttached;
    else if (code == 0x2203)
        message = eMeasurementStarted;
    else if (code == 0x2204)
        message = eMeasurementDataAvailable;
    else if (code == 0x2206)
        message = ePreviewOn;
    else if (code == 0x2207)
        message = ePreviewOff;
    else if (code == 11)
        message = eEnterBootLoader;
    else if (code == 12)
        message = eLeaveBootLoader;
    else if (code >= 0x2250 && code <= 0x2258)
        message = static_cast<int>(13 + (code - 0x2250));
    else if (code == 0x2208)
        message = eMeasurementComplete;
    else if (code >= 0x2210 && code <= 0x2217)
        message = static_cast<int>(30 + 2 * (code - 0x2210));
    else if (code >= 0x2220 && code <= 0x2227)
        message = static_cast<int>(31 + 2 * (code - 0x2220));
    else if (code == 99 || code == 0x0100 || code == 0x2202 || code == 0x2205)
        message = eUnknownDeviceEvent;
    else
        return false;
    return true;
}

void TarnwickDeviceManager::EventCallback(const std::string& serial, unsigned long parameter,
                                          unsigned long code)
{
    (void)parameter;
    // A handler that posts runs on the message thread itself: waiting for
    // room there would wait for ever.
    Route(serial, code, !IsMessageThread());
}

// Always uses TryPush, so a full queue drops the event instead of waiting.
void TarnwickDeviceManager::PostEvent(const std::string& serial, unsigned long code)
{
    Route(serial, code, false);
}

bool TarnwickDeviceManager::IsMessageThread() const
{
    // consumer holds the id of the thread started on the current side. A default id compares
    // unequal to every running thread.
    return mMessageSide->consumer.load() == std::this_thread::get_id();
}

void TarnwickDeviceManager::Route(const std::string& serial, unsigned long code, bool mayWait)
{
    // Devices are copied out under mDeviceMutex so that GetOption runs without holding it.
    std::vector<std::shared_ptr<TarnwickDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        for (const auto& entry : mDevices)
            devices.push_back(entry.second);
    }
    std::shared_ptr<TarnwickDevice> found;
    for (const auto& device : devices) {
        try {
            // The first device whose serial matches wins. Devices whose GetOption throws are
            // skipped.
            if (device->GetOption("SerialNumber") == serial) {
                found = device;
                break;
            }
        } catch (...) {
        }
    }
    // Unknown serials are dropped, except code 0x2008 (eDeviceAttached), which is queued before
    // any device carries that serial.
    if (code != 0x2008 && !found)
        return;
    auto side = mMessageSide;
    // The detachment is marked in the same step that counts its message: a
    // waiter that sees the device detached then also waits for that message.
    const bool detaches = code == 0x2009 && found;
    auto markDetached = [&] { // with countMutex held
        if (!detaches)
            return;
        found->SetDetached(true);
        side->countChanged.notify_all();
    };
    int message = 0;
    if (!MapEventToMessage(code, message)) {
        std::lock_guard<std::mutex> countLock(side->countMutex);
        markDetached();
        return;
    }
    std::shared_ptr<Queue> queue;
    {
        std::lock_guard<std::mutex> lock(mQueueMutex);
        queue = mQueue;
    }
    if (!queue || side->stop) {
        std::lock_guard<std::mutex> countLock(side->countMutex);
        markDetached();
        return;
    }
    // Counted before it is queued, so that a waiter never sees it delivered
    // before it was counted.
    {
        std::lock_guard<std::mutex> countLock(side->countMutex);
        ++side->queued;
        markDetached();
    }
    // Push waits for room, while TryPush returns false when the queue is full. Close makes a
    // waiting Push return.
    const bool queued =
        mayWait ? queue->Push(Entry(message, serial)) : queue->TryPush(Entry(message, serial));
    // A rejected entry is uncounted so queued again matches what the consumer can deliver.
    if (!queued) {
        std::lock_guard<std::mutex> countLock(side->countMutex);
        --side->queued;
        side->countChanged.notify_all();
    }
}

// Both phases share one deadline. The first waits for the device to be marked detached. The second
// waits until delivered reaches the queued count seen then, which already includes the detach
// message. It returns true early once the queue is gone or stop is set, and false on timeout.
bool TarnwickDeviceManager::WaitForDetachDelivered(const TarnwickDevice& device,
                                                   std::chrono::milliseconds limit)
{
    auto side = mMessageSide;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> countLock(side->countMutex);
    if (!side->countChanged.wait_until(countLock, deadline, [&] { return device.IsDetached(); }))
        return false;
    const std::uint64_t target = side->queued;
    return side->countChanged.wait_until(countLock, deadline, [&] {
        bool running = false;
        {
            std::lock_guard<std::mutex> queueLock(mQueueMutex);
            running = mQueue != nullptr;
        }
        return !running || side->stop || side->delivered >= target;
    });
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
