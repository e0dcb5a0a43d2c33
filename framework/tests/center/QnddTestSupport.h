#pragma once

// Starts a private qndd for a test: a free loopback port, a private folder, no start delay,
// and this process's settings pointed at it (QND_HUB_PORT), so that the distributed center
// of the test process and of every child it starts talks to that hub.
//
//     QnddTestSupport::TestHub hub;   // started and listening, or ASSERT on hub.ready()
//     hub.restart();                  // a new qndd on the same port

#include "QnddProcess.h"

#include "QuenraDevice/Settings.h"

#include <cstdlib>
#include <memory>
#include <string>

namespace QnddTestSupport {

class TestHub
{
public:
    // `qnddPath`: the qndd program (the build's QNDD_PATH).
    explicit TestHub(std::string qnddPath = QNDD_PATH, double reconnectSeconds = 0.05)
        : mPath(std::move(qnddPath)), mPort(FreeLoopbackPort())
    {
        ::setenv("QND_HUB_PORT", std::to_string(mPort).c_str(), 1);
        ::setenv("QND_CENTER_RECONNECT", std::to_string(reconnectSeconds).c_str(), 1);
        ::setenv("QND_START_DELAY", "0", 1);
        QuenraDevice::Settings::Reload();
        start();
    }

    bool ready() const { return mReady; }
    int port() const { return mPort; }
    QnddProcess& process() { return *mProcess; }

    // Ends qndd (killed at once, as a crash would).
    void stop() { mProcess.reset(); }
    // Starts qndd again on the same port and waits until it listens.
    bool restart()
    {
        stop();
        start();
        return mReady;
    }

private:
    void start()
    {
        mProcess = std::make_unique<QnddProcess>(mPath, mPort);
        mReady = mProcess->waitUntilListening(mPort);
    }

    std::string mPath;
    int mPort;
    std::unique_ptr<QnddProcess> mProcess;
    bool mReady = false;
};

} // namespace QnddTestSupport
