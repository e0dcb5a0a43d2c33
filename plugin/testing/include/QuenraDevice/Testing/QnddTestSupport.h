#pragma once

// Starts a private qndd for a test: a free loopback port, a private folder, no start delay,
// and this process's settings pointed at it (QND_HUB_PORT), so that the distributed center
// of the test process and of every child it starts talks to that hub.
//
//     QnddTestSupport::TestHub hub;   // started and listening, or ASSERT on hub.ready()
//     hub.restart();                  // a new qndd on the same port

#include "QuenraDevice/Testing/QnddProcess.h"

#include "QuenraDevice/Settings.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace QnddTestSupport {

class TestHub
{
public:
    // `qnddPath`: the qndd program (the build's QNDD_PATH).
    // `environment`: more variables for qndd ("QND_RATE_LIMIT_SECONDS=1").
    explicit TestHub(std::vector<std::string> environment = {}, std::string qnddPath = QNDD_PATH,
                     double reconnectSeconds = 0.05)
        : mPath(std::move(qnddPath)), mEnvironment(std::move(environment)), mPort(FreeLoopbackPort())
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
    // Another test may take the free port first (it was only free when asked): then the hub
    // that answers is not ours and ours ends; take a new port and start again.
    void start()
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            mProcess = std::make_unique<QnddProcess>(mPath, mPort, mEnvironment);
            mReady = mProcess->waitUntilListening(mPort) && listensItself();
            if (mReady || !mProcess->exited(0))
                return;
            mPort = FreeLoopbackPort();
            ::setenv("QND_HUB_PORT", std::to_string(mPort).c_str(), 1);
            QuenraDevice::Settings::Reload();
        }
    }

    // True once our qndd says it listens; false when it ended instead.
    bool listensItself()
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (mProcess->log().find("hub listening") != std::string::npos)
                return true;
            if (mProcess->exited(0.01))
                return false;
        }
        return false;
    }

    std::string mPath;
    std::vector<std::string> mEnvironment;
    int mPort;
    std::unique_ptr<QnddProcess> mProcess;
    bool mReady = false;
};

} // namespace QnddTestSupport
