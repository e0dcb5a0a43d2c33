#pragma once

#include "tarnwick/usb/USBNotification.h"
#include "tarnwick/utilities/ReadWriteMutex.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

// The bus reports hot-plug on its own thread; the notifier hands each arrival to
// a thread of its own, so that a slow consumer never holds up the bus.
class USBNotification_Linux : public USBNotification
{
public:
    USBNotification_Linux(long vendorId, long productId);
    ~USBNotification_Linux() override;

    void SetEventCallback(const EventCallback& callback) override;

private:
    void StartNotificatorThread();
    void StopNotificatorThread();
    void RunNotificatorThread();
    void AnnounceListening();
    void EmitAttachEvent();

    long mVendorId;
    long mProductId;
    std::atomic<bool> mAlive{true};
    EventCallback mCallback;
    Orvesta::Utilities::BoostHelpers::ReadWriteMutex mLock;

    boost::mutex mThreadMutex; // start and stop
    std::unique_ptr<boost::thread> mThread;

    boost::mutex mPendingMutex;
    boost::condition_variable mPendingChanged;
    unsigned mPendingAttaches = 0;
    bool mStopRequested = false;
    // Set by the notificator thread once it listens (or gave up): starting
    // waits for it, so that no attach right after the start goes unseen.
    bool mListening = false;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
