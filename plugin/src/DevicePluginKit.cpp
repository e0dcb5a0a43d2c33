// The kit's members of DevicePlugin: the helpers every device class shares.
#include "QuenraDevice/DevicePlugin.h"

#include "QuenraDevice/DevicePluginPerformer.h"
#include "QuenraDevice/QNLog.h"
#include "qnd/usb/Usb.h"

namespace QuenraDevice {

namespace {

// Wraps any callable as a DevicePluginPerformer, so performOnMainLoop can pass plain work to
// PerformOnMainLoop, which takes a performer type.
class FunctionPerformer final : public DevicePluginPerformer<DevicePlugin>
{
public:
    FunctionPerformer(DevicePlugin& plugin, std::function<void()> work)
        : DevicePluginPerformer(plugin), mWork(std::move(work))
    {
    }
    void perform() override { mWork(); }

private:
    std::function<void()> mWork;
};

} // namespace

bool DevicePlugin::holdsDeviceMutex() const
{
    // True only on the thread recorded as the owner. The owner is read with load(), so no lock is
    // taken here.
    return mDeviceMutexOwner.load() == std::this_thread::get_id();
}

bool DevicePlugin::MatchesHardwarePath(const std::string& sdkPath) const
{
    // The USB layer decides the match between the two paths, not a plain string compare.
    return qnd::usb::MatchesHardwarePath(devicePath(), sdkPath);
}

void DevicePlugin::performOnMainLoop(std::function<void()> work)
{
    PerformOnMainLoop<FunctionPerformer>(*this, std::move(work));
}

} // namespace QuenraDevice
