#pragma once

// One device class instance in the test process, built as a plug-in process builds it
// (device path, bundle path, instance identifier), stopped and released at the end.

#include "QuenraDevice/DevicePlugin.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Testing/RunUntil.h"
#include "QuenraDevice/Testing/StatusRecorder.h"

#include <string>

namespace QuenraDevice::Testing {

template <class Plugin> class PluginUnderTest
{
public:
    PluginUnderTest(const std::string& devicePath, const std::string& bundlePath,
                    const std::string& instanceID = "sid-1")
    {
        QNStringRef device = QNStringCreateWithCString(devicePath.c_str());
        QNStringRef bundle = QNStringCreateWithCString(bundlePath.c_str());
        QNStringRef sid = QNStringCreateWithCString(instanceID.c_str());
        mPlugin = new Plugin(device, bundle, sid);
        QNRelease(device);
        QNRelease(bundle);
        QNRelease(sid);
    }
    ~PluginUnderTest()
    {
        mPlugin->stop();
        mPlugin->killLockTimer();
        mPlugin->release();
    }
    PluginUnderTest(const PluginUnderTest&) = delete;
    PluginUnderTest& operator=(const PluginUnderTest&) = delete;

    Plugin& operator*() const { return *mPlugin; }
    Plugin* operator->() const { return mPlugin; }
    Plugin* get() const { return mPlugin; }

    // Starts it without a run loop (as "-norunloop") and runs the loop until `status`
    // reports the instrument available.
    bool attach(StatusRecorder& status, double seconds = 15.0)
    {
        return mPlugin->startWithoutRunLoop() && RunUntil([&] { return status.available; }, seconds);
    }

private:
    Plugin* mPlugin = nullptr;
};

} // namespace QuenraDevice::Testing
