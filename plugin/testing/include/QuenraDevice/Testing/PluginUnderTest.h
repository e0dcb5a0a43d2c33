#pragma once

// One device class instance in the test process, built as a plug-in process builds it
// (device path, bundle path, instance identifier), stopped and released at the end.

#include "QuenraDevice/DevicePlugin.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Testing/RunUntil.h"
#include "QuenraDevice/Testing/StatusRecorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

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
        mPlugin = new Watched(device, bundle, sid, mGone);
        QNRelease(device);
        QNRelease(bundle);
        QNRelease(sid);
    }
    // The plug-in must be gone once released: what still holds it (a performer from an SDK
    // thread, a timer) gives it back on the main loop, which is turned until then. One that
    // outlives its test would end among a later test's objects, or at the process's exit.
    ~PluginUnderTest()
    {
        mPlugin->stop();
        mPlugin->killLockTimer();
        mPlugin->release();
        const std::shared_ptr<std::atomic<bool>> gone = mGone;
        if (!RunUntil([&] { return gone->load(); }, kGoneSeconds))
            ADD_FAILURE() << "the plug-in outlived its test: something still holds a reference to it";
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
    // Generous: a performer may still be on its way from an SDK thread on a loaded machine.
    static constexpr double kGoneSeconds = 30.0;

    // Tells when the plug-in is destroyed.
    class Watched final : public Plugin
    {
    public:
        Watched(QNStringRef device, QNStringRef bundle, QNStringRef sid,
                std::shared_ptr<std::atomic<bool>> gone)
            : Plugin(device, bundle, sid), mGone(std::move(gone))
        {
        }
        ~Watched() override { *mGone = true; }

    private:
        std::shared_ptr<std::atomic<bool>> mGone;
    };

    std::shared_ptr<std::atomic<bool>> mGone = std::make_shared<std::atomic<bool>>(false);
    Plugin* mPlugin = nullptr;
};

} // namespace QuenraDevice::Testing
