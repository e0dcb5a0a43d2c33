#pragma once

// An in-process hub on a free loopback port, its loop on a thread of its own, with a
// service manager that records what the hub tells it. A hub may also run as the daemon runs
// it (DeviceServer::run), its manager's start first.

#include "DeviceServer.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct RecordingManager : ServiceManagerBase
{
    std::mutex mutex;
    std::vector<std::string> events;
    // The hardware path whose type 2 connection the manager binds as the plug-in it launched.
    std::string launchedPath = "/sys/devices/usb1/1-2";
    void record(std::string event)
    {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return events;
    }
    // Whether the launched plug-in takes its commands from the daemon only, as the daemon's
    // plug-ins do; then `handed` holds the receipt keys of those it was handed and owes answers to.
    bool handsCommands = false;
    std::set<std::string> handed;
    void pluginSocketConnected(Networking::Socket*, ConnectionIdentity& client) override
    {
        record("connected " + client.name() + " " + std::to_string(client.verifiedProcessId()));
        if (client.name() == launchedPath && client.verifiedProcessId() != 0) {
            if (handsCommands)
                client.setCommandRoute(ConnectionIdentity::CommandRoute::ThroughDaemon);
            client.setSpeaksForInstrument();
        }
    }
    bool pluginOwesAnswer(const ConnectionIdentity& plugin, const std::string& commandKey) override
    {
        std::lock_guard<std::mutex> guard(mutex);
        return plugin.name() == launchedPath && handed.count(commandKey) != 0;
    }
    void clientSocketDisconnected(const std::string& identifier) override
    {
        record("client gone " + identifier);
    }
    void pluginSocketDisconnected(const std::string& name, const Networking::Socket*) override
    {
        record("plugin gone " + name);
    }
    void updateHandlersNeedingUnproxy() override { record("unproxy"); }
    // What start does, on the hub's thread before its loop first turns (a hub run as the
    // daemon runs it).
    std::function<void()> onStart;
    void start() override
    {
        if (onStart)
            onStart();
    }
};

class Hub
{
public:
    // Listens on `address` (numeric), loopback unless said.
    explicit Hub(HubOptions options = Options(), const char* address = "127.0.0.1")
        : Hub(std::move(options), Start(), address)
    {
    }
    // With `start`: runs as the daemon runs it (DeviceServer::run), `start` being its
    // manager's start, on the hub's thread while it listens and before its loop first turns.
    using Start = std::function<void(Hub&)>;
    Hub(HubOptions options, Start start, const char* address = "127.0.0.1")
    {
        mServer = new DeviceServer(mContext, std::move(options));
        auto manager = std::make_unique<RecordingManager>();
        mManager = manager.get();
        mServer->setServiceManager(std::move(manager));
        mServer->serve(address, 0);
        mPort = mServer->localPort();
        mThroughRun = static_cast<bool>(start);
        if (mThroughRun)
            mManager->onStart = [this, start] { start(*this); };
        mThread = std::thread([this] {
            if (mThroughRun) {
                // Until the destructor stops it; then the loop turns on for the teardown.
                mServer->run();
                mContext.restart();
            }
            mContext.run();
        });
    }
    ~Hub()
    {
        if (mThroughRun)
            call([this] { mContext.stop(); });
        call([this] {
            mServer->release();
            mServer = nullptr;
        });
        // Let the disconnects of the clients run, then stop.
        call([] {});
        mWork.reset();
        mContext.stop();
        mThread.join();
    }

    static HubOptions Options()
    {
        HubOptions options;
        options.rateLimitSeconds = 30;
        options.daemonProcessId = 0x7FFFFFF0; // nobody: the test's own clients are ordinary ones
        return options;
    }

    // Runs `work` on the hub's loop and waits for it.
    template <class Work> void call(Work work)
    {
        std::promise<void> done;
        boost::asio::post(mContext, [&] {
            work();
            done.set_value();
        });
        done.get_future().wait();
    }

    int port() const { return mPort; }
    DeviceServer& server() { return *mServer; }
    RecordingManager& manager() { return *mManager; }

    // Waits until the hub has `count` clients (a connect is accepted on the loop's next turn).
    bool waitForClients(std::size_t count, double seconds = 30.0)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t now = 0;
            call([&] { now = mServer->clientCount(); });
            if (now == count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

private:
    boost::asio::io_context mContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork{mContext.get_executor()};
    DeviceServer* mServer = nullptr;
    RecordingManager* mManager = nullptr;
    int mPort = 0;
    bool mThroughRun = false;
    std::thread mThread;
};
