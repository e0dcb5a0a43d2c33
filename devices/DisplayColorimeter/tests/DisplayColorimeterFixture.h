#pragma once

// A display colorimeter's device class in the test process: the plug-in test library's
// hub and bus, colorimeter models on the bus (each behind a fault injector), and a clock
// under which the library never waits.

#include "ColorimeterTestSupport.h"
#include "PimFixture.h"

#include "Pim/Pim.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "qnd/sim/FaultModel.h"

#include <memory>
#include <string>
#include <vector>

namespace ColorimeterTest {

// Generous: the machine running the tests may be loaded.
constexpr double kWait = 60.0;

class DisplayColorimeterFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.ready());
        pim::SetClock(&mClock);
    }

    void TearDown() override
    {
        // The default context may still hold a colorimeter of this test's bus.
        pimCloseCalibrator();
        pim::SetClock(nullptr);
    }

    struct Attached
    {
        std::string path;
        qnd::sim::ColorimeterModel* model = nullptr;
        qnd::sim::FaultModel* faults = nullptr;
    };

    Attached attach(qnd::sim::ColorimeterConfig config)
    {
        auto model = std::make_unique<qnd::sim::ColorimeterModel>(std::move(config));
        Attached attached;
        attached.model = model.get();
        auto faults = std::make_unique<qnd::sim::FaultModel>(std::move(model));
        attached.faults = faults.get();
        attached.path = mEnvironment.bus().attach(std::move(faults));
        return attached;
    }
    Attached attach(std::uint32_t type, const std::string& serial = "SIM0001")
    {
        return attach(qnd::sim::MakeColorimeterConfig(type, serial));
    }

    // Starts `plugin` and runs the loop until `status` shows its instrument connected at `path`.
    template <class Plugin>
    static bool Connect(QuenraDevice::Testing::PluginUnderTest<Plugin>& plugin,
                        QuenraDevice::Testing::StatusRecorder& status, const std::string& path)
    {
        return plugin->startWithoutRunLoop() && QuenraDevice::Testing::RunUntil(
                                                    [&] {
                                                        return status.available && !status.modes.empty() &&
                                                               status.attribute("DevicePath") == path;
                                                    },
                                                    kWait);
    }

    QuenraDevice::Testing::PluginTestEnvironment mEnvironment;
    pimtest::FakeClock mClock;
};

} // namespace ColorimeterTest
