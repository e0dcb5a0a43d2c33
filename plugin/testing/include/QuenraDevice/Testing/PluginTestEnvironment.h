#pragma once

// Everything a device class needs to run inside a test process: a private folder for
// locks, logs and settings, short plug-in timings, the in-process hub and the in-process
// USB bus. Make one per test (a test process has one bus: make it before anything opens
// USB), attach the instrument's simulation model, then construct the device class with
// PluginUnderTest.
//
//     PluginTestEnvironment environment;
//     ASSERT_TRUE(environment.ready());
//     const std::string path = environment.bus().attach(std::make_unique<MyModel>());
//     PluginUnderTest<MyDevice> plugin(path, MY_BUNDLE_PATH);
//     StatusRecorder status("MyDevice");
//     ASSERT_TRUE(plugin.attach(status));
//     EXPECT_EQ(Send("MyDevice", "Measure").code, 0);

#include "QuenraDevice/Testing/InProcessHub.h"
#include "QuenraDevice/Testing/TestFolder.h"
#include "qnd/sim/InProcessBus.h"

#include <memory>

namespace QuenraDevice::Testing {

class PluginTestEnvironment
{
public:
    PluginTestEnvironment();
    ~PluginTestEnvironment();
    PluginTestEnvironment(const PluginTestEnvironment&) = delete;
    PluginTestEnvironment& operator=(const PluginTestEnvironment&) = delete;

    // The folder exists and the process's center hears the hub.
    bool ready() const { return mReady; }
    const TestFolder& folder() const { return mFolder; }
    InProcessHub& hub() { return *mHub; }
    qnd::sim::InProcessBus& bus() { return *mBus; }

private:
    TestFolder mFolder{"qnd-plugin-test"};
    std::unique_ptr<InProcessHub> mHub;
    qnd::sim::InProcessBus* mBus = nullptr;
    bool mReady = false;
};

} // namespace QuenraDevice::Testing
