/*
 * Watches the USB bus for arrivals of one vendor and product ID pair and reports each one through
 * the stored event callback, on a notifier thread. Setting a non-empty callback stores it under
 * mLock and starts the thread, and an empty one stops it. The thread counts matching arrivals
 * under mPendingMutex and then emits one event per counted arrival outside that mutex.
 * mThreadMutex serialises start and stop, so at most one notifier thread runs.
 */
#include "tarnwick/usb/USBNotification_Linux.h"

#include "kl450/DeviceConstants.h"
#include "tarnwick/usb/UsbBus.h"

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

using Orvesta::Utilities::BoostHelpers::ReadLock;
using Orvesta::Utilities::BoostHelpers::WriteLock;

// Each call builds a new notifier for the kl450 vendor and product IDs.
std::shared_ptr<USBNotification> USBNotification::Instance()
{
    return std::make_shared<USBNotification_Linux>(kl450::kVendorId, kl450::kProductId);
}

USBNotification_Linux::USBNotification_Linux(long vendorId, long productId)
    : mVendorId(vendorId), mProductId(productId)
{
}

USBNotification_Linux::~USBNotification_Linux()
{
    // Cleared first, so the notifier thread writes no log lines while the object is being
    // destroyed. Exceptions from the stop are swallowed because a destructor must not throw.
    mAlive = false;
    try {
        StopNotificatorThread();
    } catch (...) {
    }
}

void USBNotification_Linux::SetEventCallback(const EventCallback& callback)
{
    if (!callback) {
        StopNotificatorThread();
        return;
    }
    {
        WriteLock lock(mLock);
        mCallback = callback;
    }
    StartNotificatorThread();
}

void USBNotification_Linux::StartNotificatorThread()
{
    // The thread mutex is held for the whole start, so a concurrent stop never sees a half-built
    // thread. A second start while a thread runs does nothing.
    boost::unique_lock<boost::mutex> lock(mThreadMutex);
    if (mThread)
        return;
    {
        boost::unique_lock<boost::mutex> pending(mPendingMutex);
        mStopRequested = false;
        mPendingAttaches = 0;
        mListening = false;
    }
    mThread = std::make_unique<boost::thread>([this] { RunNotificatorThread(); });
    // The thread calls AnnounceListening after it subscribes, or after a failed setup. So when
    // this returns, an arrival is no longer missed and a failed setup cannot leave the caller
    // waiting.
    boost::unique_lock<boost::mutex> pending(mPendingMutex);
    while (!mListening)
        mPendingChanged.wait(pending);
}

void USBNotification_Linux::AnnounceListening()
{
    boost::unique_lock<boost::mutex> pending(mPendingMutex);
    mListening = true;
    mPendingChanged.notify_all();
}

void USBNotification_Linux::StopNotificatorThread()
{
    boost::unique_lock<boost::mutex> lock(mThreadMutex);
    if (!mThread)
        return;
    {
        boost::unique_lock<boost::mutex> pending(mPendingMutex);
        mStopRequested = true;
        mPendingChanged.notify_all();
    }
    // A thread cannot join itself, so a stop made on the notifier thread detaches it instead, and
    // the loop ends after the current event.
    if (mThread->get_id() == boost::this_thread::get_id())
        mThread->detach(); // stopped from its own callback
    else
        mThread->join();
    mThread.reset();
}

void USBNotification_Linux::RunNotificatorThread()
{
    int token = -1;
    try {
        log(kLogLevelDetail, "USBNotification_Linux::RunNotificatorThread - setup");
        const auto vendor = static_cast<std::uint16_t>(mVendorId);
        const auto product = static_cast<std::uint16_t>(mProductId);
        token =
            GetUsbBus().subscribe([this, vendor, product](bool arrived, const qnd::usb::DeviceInfo& device) {
                if (!arrived || device.vendorId != vendor || device.productId != product)
                    return;
                // The subscriber only counts arrivals. The user callback runs later on the
                // notifier loop, never inside the bus subscription.
                boost::unique_lock<boost::mutex> pending(mPendingMutex);
                ++mPendingAttaches;
                mPendingChanged.notify_all();
            });
        AnnounceListening();
        for (;;) {
            unsigned attaches = 0;
            {
                boost::unique_lock<boost::mutex> pending(mPendingMutex);
                while (!mStopRequested && mPendingAttaches == 0)
                    mPendingChanged.wait(pending);
                // A stop wins over pending arrivals: with a stop requested and 2 arrivals counted,
                // the loop exits and both are dropped.
                if (mStopRequested)
                    break;
                attaches = mPendingAttaches;
                mPendingAttaches = 0;
            }
            // Events are emitted with mPendingMutex released, so a callback may call
            // StopNotificatorThread. For example, three arrivals between waits give attaches = 3
            // and three events.
            while (attaches-- > 0)
                EmitAttachEvent();
        }
        GetUsbBus().unsubscribe(token);
        token = -1;
        if (mAlive)
            log(kLogLevelDetail, "USBNotification_Linux::RunNotificatorThread - exit");
    } catch (const std::exception& e) {
        AnnounceListening(); // nothing to wait for: the start must not hang
        if (token >= 0)
            GetUsbBus().unsubscribe(token);
        if (mAlive)
            log(kLogLevelDetail, std::string("Exception in RunNotificatorThread: ") + e.what());
    }
}

void USBNotification_Linux::EmitAttachEvent()
{
    if (mAlive)
        log(kLogLevelDetail, "USBNotification_Linux::Device attached");
    // The read lock makes SetEventCallback wait until a running callback returns before it
    // replaces the callback.
    ReadLock lock(mLock);
    if (mCallback)
        mCallback("", 0, 0x2008);
}

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
