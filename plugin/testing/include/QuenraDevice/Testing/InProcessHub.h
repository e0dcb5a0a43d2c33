#pragma once

// The hub inside the test process, on a free loopback port and a thread of its own, with
// this process's settings pointed at it: the process's distributed center, and so a
// device class under test and the test's own client side, meet there as they would at
// qndd's hub. No qndd child, no plug-in process.

#include <memory>

namespace QuenraDevice::Testing {

class InProcessHub
{
public:
    // Starts serving and sets QND_HUB_PORT (and a short reconnect) for this process.
    InProcessHub();
    ~InProcessHub();
    InProcessHub(const InProcessHub&) = delete;
    InProcessHub& operator=(const InProcessHub&) = delete;

    int port() const;
    // True once the process's center is connected and hears the hub relay.
    bool waitUntilCenterReady(double seconds = 15.0);

private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace QuenraDevice::Testing
