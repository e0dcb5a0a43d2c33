#pragma once

// The simulation bus server: an InProcessBus served on a Unix socket to other
// processes (the protocol is in qnd/usb/SimProtocol.h). qnd-usbsim runs one;
// tests run one in-process on a private socket. Every model it attaches is
// wrapped in a FaultModel, so faults can be injected from outside.

#include "qnd/UniqueFd.h"
#include "qnd/sim/InProcessBus.h"

#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qnd::sim {

struct SimSubscribers;

class SimServer
{
public:
    explicit SimServer(std::string socketPath);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds and listens. Refuses a path where a server already answers; a
    // socket left behind by a dead one is replaced; anything else there is
    // never removed. False with `error` set on failure.
    bool start(std::string& error);
    // Closes every connection (their devices with them) and the socket.
    void stop();

    InProcessBus& bus() { return mBus; }
    // A registered model by name, wrapped for fault injection. The hardware
    // path, or empty with `error` set.
    std::string attach(const std::string& model, const std::string& serial, const std::string& parent,
                       std::string& error);

    class Connection;

private:
    void acceptLoop();
    void reap(bool all);

    const std::string mPath;
    InProcessBus mBus;
    UniqueFd mListenFd;
    UniqueFd mWakeFd;
    std::thread mAcceptor;
    std::mutex mMutex; // guards mConnections
    std::list<std::shared_ptr<Connection>> mConnections;
    std::shared_ptr<SimSubscribers> mSubscribers;
    int mBusToken = 0;
};

} // namespace qnd::sim
