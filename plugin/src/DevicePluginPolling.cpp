// DevicePlugin's polling: a repeating timer on the center's run loop that calls didPoll
// while polling is begun.

#include "QuenraDevice/DevicePlugin.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"

namespace QuenraDevice {

namespace {

// From the settings so that tests need not wait the real interval.
double PollIntervalSeconds()
{
    return Settings::Get().value(QuenraDevice::kPluginPollInterval);
}

} // namespace

void DevicePlugin::beginPolling()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    {
        std::lock_guard<std::recursive_mutex> lock(mPollingMutex);
        if (mPollingCount++ != 0)
            return;
    }
    // The timer is made outside the polling mutex: a firing timer holds its own lock while
    // its callback takes the polling mutex, so holding both here in the other order could
    // deadlock with a poll due on the main loop while another thread begins polling.
    RunLoop* loop = QNDeviceCenterGetRunLoop(DeviceCenter::sharedDeviceCenter().ref());
    if (!loop)
        loop = &RunLoop::Main();
    std::shared_ptr<DevicePlugin> self = retainedSelf();
    std::shared_ptr<RunLoopTimer> timer = loop->addTimer(0, PollIntervalSeconds(), [self] {
        std::shared_ptr<DevicePlugin> keep = self;
        _pollingCallback(keep.get());
    });
    {
        std::lock_guard<std::recursive_mutex> lock(mPollingMutex);
        // Polling may have stopped, or begun again with a timer of its own, meanwhile.
        if (mPollingCount > 0 && !mPollingTimer)
            mPollingTimer = std::move(timer);
    }
    if (timer)
        timer->invalidate();
}

void DevicePlugin::stopPolling()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    std::shared_ptr<RunLoopTimer> timer;
    {
        std::lock_guard<std::recursive_mutex> lock(mPollingMutex);
        // Whatever the count was, polling ends here; a timer left behind at count 0
        // would poll alongside the next one a later beginPolling adds.
        mPollingCount = 0;
        timer = std::move(mPollingTimer);
    }
    // Invalidated outside the mutex: a poll running on the loop may be waiting for it.
    if (timer)
        timer->invalidate();
}

bool DevicePlugin::isPolling()
{
    std::lock_guard<std::recursive_mutex> lock(mPollingMutex);
    return mPollingCount > 0;
}

void DevicePlugin::_pollingCallback(DevicePlugin* plugin)
{
    bool polling;
    {
        std::lock_guard<std::recursive_mutex> lock(plugin->mPollingMutex);
        polling = plugin->mPollingCount > 0;
    }
    if (polling)
        plugin->didPoll();
}

} // namespace QuenraDevice
