/*
 * Runs a hub server inside the test process, on loopback, with its own io_context thread. It then
 * points this process's settings at that hub, so the distributed center connects there instead of
 * to a daemon. Teardown runs the server's release on the hub's own thread before stopping it.
 */
#include "QuenraDevice/Testing/InProcessHub.h"

#include "DeviceServer.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>
#include <future>
#include <string>
#include <thread>

namespace QuenraDevice::Testing {

namespace {

// The daemon's side of the hub's events: nothing to do in a test.
class QuietServiceManager final : public ServiceManagerBase
{
public:
    void pluginSocketConnected(Networking::Socket*, ConnectionIdentity&) override {}
    void clientSocketDisconnected(const std::string&) override {}
    void pluginSocketDisconnected(const std::string&, const Networking::Socket*) override {}
    void updateHandlersNeedingUnproxy() override {}
};

} // namespace

class InProcessHub::Impl
{
public:
    Impl()
    {
        HubOptions options = HubOptions::FromSettings();
        // Nobody: the test process's own connections are ordinary clients and plug-ins.
        options.daemonProcessId = 0x7FFFFFF0;
        // The plug-ins under test run in the test process: a test hub trusts them.
        options.trustStandInPlugins = true;
        mServer = new DeviceServer(mContext, std::move(options));
        mServer->setServiceManager(std::make_unique<QuietServiceManager>());
        // Port 0 lets the system choose a free port, and localPort reads back which one it chose.
        mServer->serve("127.0.0.1", 0);
        mPort = mServer->localPort();
        // The work guard keeps run() going while no handler is pending, so the thread stays alive
        // until the destructor resets it.
        mThread = std::thread([this] { mContext.run(); });
    }

    ~Impl()
    {
        std::promise<void> done;
        // The release runs on the hub's thread so that it cannot overlap a handler. The destructor
        // waits for it before the context is stopped and the thread joined.
        boost::asio::post(mContext, [&] {
            mServer->release();
            mServer = nullptr;
            done.set_value();
        });
        done.get_future().wait();
        mWork.reset();
        mContext.stop();
        mThread.join();
    }

    boost::asio::io_context mContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork{mContext.get_executor()};
    DeviceServer* mServer = nullptr;
    int mPort = 0;
    std::thread mThread;
};

InProcessHub::InProcessHub() : mImpl(std::make_unique<Impl>())
{
    ::setenv("QND_HUB_PORT", std::to_string(mImpl->mPort).c_str(), 1);
    ::setenv("QND_CENTER_RECONNECT", "0.05", 1);
    // Both reloads make the variables set just above take effect in this process.
    Settings::Reload();
    QNLogReloadSettings();
}

InProcessHub::~InProcessHub() = default;

int InProcessHub::port() const
{
    return mImpl->mPort;
}

// Blocks for up to `seconds` and returns the center's own answer.
bool InProcessHub::waitUntilCenterReady(double seconds)
{
    return QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), seconds);
}

} // namespace QuenraDevice::Testing
