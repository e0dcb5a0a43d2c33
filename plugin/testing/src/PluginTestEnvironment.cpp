/*
 * Prepares a test process to host a plug-in: lock and log directories point at a private folder
 * and plug-in timings are shortened. It then starts an in-process hub, installs a simulated USB
 * bus and records whether the device center became ready.
 */
#include "QuenraDevice/Testing/PluginTestEnvironment.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/UsbBus.h"

#include <cstdlib>

namespace QuenraDevice::Testing {

PluginTestEnvironment::PluginTestEnvironment()
{
    // Without a folder no variable is set and neither hub nor bus is created.
    if (mFolder.path().empty())
        return;
    ::setenv("QND_LOCK_DIR", mFolder.path().c_str(), 1);
    ::setenv("QND_LOG_DIR", mFolder.path().c_str(), 1);
    ::setenv("QND_CONFIG", "/dev/null", 1);
    // Short plug-in timings: a connect retry and the poll interval in a blink.
    ::setenv("QND_PLUGIN_CONNECT_RETRY_DELAY", "0.05", 1);
    ::setenv("QND_PLUGIN_POLL_INTERVAL", "0.05", 1);
    ::unsetenv("QND_USB_SIM");
    mHub = std::make_unique<InProcessHub>();
    auto bus = std::make_unique<qnd::sim::InProcessBus>();
    // The pointer is taken before the unique_ptr is moved into UseUsbBus, so tests can still reach
    // the bus through mBus.
    mBus = bus.get();
    UseUsbBus(std::move(bus));
    mReady = mHub->waitUntilCenterReady();
}

PluginTestEnvironment::~PluginTestEnvironment() = default;

} // namespace QuenraDevice::Testing
