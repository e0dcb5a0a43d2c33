#pragma once

// The z6Pro3's device class in the test process: the plug-in test library's hub and bus,
// presence models of the instrument and its table on that bus, the stand-in SDK steered
// through its control API, and a plug-in clock under which nothing waits.

#include "ScanningTestSupport.h"
#include "z6Pro3.h"

#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/Testing/ManualPluginClock.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "qnd/sdksim/Control.h"
#include "qnd/sim/DeviceModel.h"

#include <atomic>
#include <stdexcept>

namespace ScanningTest {

using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::StatusRecorder;

// Generous: the machine running the tests may be loaded.
constexpr double kWait = 60.0;
const char* const kDevice = "z6Pro3";

// The device class with its connect reachable for a given hardware device.
class Testablez6Pro3 : public z6Pro3
{
public:
    using z6Pro3::z6Pro3;
    QuenraDevice::DevicePluginConnectResult connectTo(const std::string& path)
    {
        QNStringRef text = QNStringCreateWithCString(path.c_str());
        QNRelease(mHardwareDevice);
        mHardwareDevice = QNHardwareDeviceCreateWithPath(text);
        QNRelease(text);
        return connect();
    }
    int deviceType() const { return mDeviceType; }
    double timeoutForLockInSeconds() override { return mLockSeconds; }
    // The reader throws this many times (on whichever thread reads).
    const char* measurementModeForMode(const std::string& mode) const override
    {
        int left = mReaderThrows.load();
        while (left > 0 && !mReaderThrows.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0)
            throw std::runtime_error("the reader broke");
        return z6Pro3::measurementModeForMode(mode);
    }

    std::atomic<double> mLockSeconds{30.0};
    mutable std::atomic<int> mReaderThrows{0};
};

class z6Pro3Fixture : public testing::Test
{
protected:
    // The stand-in records any two threads calling into the instrument at once.
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.ready());
        sdk().reset();
        sdk().checkConcurrentCalls(true);
        sdk().takeConcurrentCalls();
    }
    void TearDown() override
    {
        EXPECT_EQ(sdk().takeConcurrentCalls(), std::vector<std::string>{});
        sdk().reset();
    }

    static qnd::sdksim::Control& sdk() { return qnd::sdksim::Z6Pro3Control(); }

    std::string attach(const std::string& model, const std::string& serial, const std::string& parent = "")
    {
        const std::string path = mEnvironment.bus().attach(qnd::sim::CreateModel(model, serial), parent);
        mEnvironment.bus().flush();
        return path;
    }
    void apply(const std::vector<std::string>& words)
    {
        std::string error;
        ASSERT_TRUE(sdk().apply(words, error)) << error;
    }
    // The SDK calls of one function, with their arguments, in order.
    std::vector<std::string> callsOf(const std::string& function) const
    {
        std::vector<std::string> out;
        for (const qnd::sdksim::Call& call : sdk().calls())
            if (call.function == function)
                out.push_back(call.arguments);
        return out;
    }
    std::string log() const { return FileText(mEnvironment.folder().path() + "/device_z6Pro3.log"); }
    // Starts the plug-in and runs the loop until its instrument is served.
    template <class Plugin> static bool Connect(PluginUnderTest<Plugin>& plugin, StatusRecorder& status)
    {
        return plugin->startWithoutRunLoop() &&
               RunUntil([&] { return status.available && !status.modes.empty(); }, kWait);
    }

    QuenraDevice::Testing::PluginTestEnvironment mEnvironment;
    QuenraDevice::Testing::ManualPluginClock mClock;
};

} // namespace ScanningTest
