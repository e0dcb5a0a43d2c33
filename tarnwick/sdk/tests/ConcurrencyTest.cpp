// The interface called at once from the main thread and from a device-message
// handler, and handler changes while a handler is inside an interface call.

#include "InterfaceFixture.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace tarnwick_test {
namespace {

using namespace std::chrono_literals;

std::atomic<int> gHandlerCalls{0};
std::atomic<int> gHandlerFailures{0};
std::atomic<bool> gInHandler{false};
std::atomic<int> gCallsPerMessage{5};

// Calls the interface from the message thread, as the plug-in does during a calibration.
void CallingHandler(TW_DeviceMessage message, const char*, unsigned, void*)
{
    gInHandler = true;
    for (int i = 0; i < gCallsPerMessage; ++i) {
        unsigned char buffer[64];
        if (TW_GetInfo(1, "ChipId", buffer) != 0)
            ++gHandlerFailures;
        char option[64];
        TW_GetOption("SDKVersionBuild", option);
        ++gHandlerCalls;
    }
    MessageLog::Handler(message, "", 1, nullptr);
}

class ConcurrencyTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        gHandlerCalls = 0;
        gHandlerFailures = 0;
        gInHandler = false;
    }
    static bool HandlerEntered()
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!gInHandler && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return gInHandler;
    }
    // Runs `work` on another thread and waits for it, at most a generous bound.
    template <typename Work> static bool FinishesInTime(Work work)
    {
        auto done = std::async(std::launch::async, work);
        return done.wait_for(60s) == std::future_status::ready;
    }
};

TEST_F(ConcurrencyTest, MainLoopAndHandlerCallAtOnce)
{
    Open();
    gCallsPerMessage = 5;
    ASSERT_EQ(TW_AddDeviceMessageHandler(&CallingHandler, nullptr), 0);
    constexpr int kPresses = 20;
    std::thread presser([this] {
        for (int i = 0; i < kPresses; ++i)
            model->pressButton();
    });
    int mainFailures = 0;
    for (int i = 0; i < 200; ++i) {
        unsigned char buffer[64];
        if (TW_GetInfo(1, "ChipId", buffer) != 0 || Option("LastError") != "0")
            ++mainFailures;
    }
    presser.join();
    // Each press gives a press (and with its release possibly more).
    MessageLog::Get().WaitFor(kPresses);
    EXPECT_EQ(mainFailures, 0);
    EXPECT_EQ(gHandlerFailures, 0);
    EXPECT_GE(gHandlerCalls, kPresses * 5);
}

TEST_F(ConcurrencyTest, HandlerChangesAndResetFinishWhileAHandlerIsInside)
{
    Open();
    gCallsPerMessage = 20;
    ASSERT_EQ(TW_AddDeviceMessageHandler(&CallingHandler, nullptr), 0);
    model->pressButton();
    ASSERT_TRUE(HandlerEntered());
    EXPECT_TRUE(FinishesInTime([] { return TW_AddDeviceMessageHandler(&MessageLog::Handler, nullptr); }));
    EXPECT_TRUE(FinishesInTime([] { return TW_RemoveDeviceMessageHandler(&MessageLog::Handler); }));

    gInHandler = false;
    model->pressButton();
    ASSERT_TRUE(HandlerEntered());
    EXPECT_TRUE(FinishesInTime([] { return TW_SetOption("Reset", "All"); }));

    ASSERT_EQ(TW_AddDeviceMessageHandler(&CallingHandler, nullptr), 0);
    unsigned char buffer[64];
    ASSERT_EQ(TW_GetInfo(1, "ChipId", buffer), 0); // the new manager opens the device
    gInHandler = false;
    model->pressButton();
    ASSERT_TRUE(HandlerEntered());
    EXPECT_TRUE(FinishesInTime([] { return TW_RemoveDeviceMessageHandler(nullptr); }));
}

} // namespace
} // namespace tarnwick_test
