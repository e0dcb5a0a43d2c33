// TW_Reboot: the restart, the waits and the polls until the device is back.

#include "../src/InterfaceWait.h"
#include "InterfaceFixture.h"

#include <chrono>
#include <thread>

namespace tarnwick_test {
namespace {

using namespace std::chrono_literals;
using Orvesta::DeviceDriver::Tarnwick::SDK::InterfaceWait;

class RebootTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        Open();
        InterfaceWait::ResetTotal();
    }
    void TearDown() override
    {
        InterfaceWait::SetHook(nullptr);
        InterfaceWait::SetDuration(InterfaceWait::kNominal);
        InterfaceTest::TearDown();
    }
    // Waits, bounded, until the device answers its mode again.
    TW_DeviceMode ModeOnceBack()
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        TW_DeviceMode mode = eDeviceModeUndefined;
        while (TW_GetDeviceMode(1, &mode) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return mode;
    }
    // The device leaves for good at the reboot (taken off the bus at the
    // first pause); on the `back`-th pause a new one with the same identity
    // is attached, so the poll after it is the first to answer.
    void ComesBackAtPause(int back)
    {
        model->setReenumerateDelay(5000);
        InterfaceWait::SetDuration(0ms);
        mPauses = 0;
        // The detachment reaches the manager on the bus's event thread; a
        // poll before it would still ask the old, gone device.
        auto gone = TarnwickDeviceManager::Instance()->ActiveDevice();
        InterfaceWait::SetHook([this, back, gone] {
            ++mPauses;
            if (mPauses == 1) {
                DetachAll();
                const auto deadline = std::chrono::steady_clock::now() + 10s;
                while (!gone->IsDetached() && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::yield();
            }
            if (mPauses == back)
                model = Attach(path);
        });
    }
    int mPauses = 0;
};

TEST_F(RebootTest, FromGeneralModeTheDeviceComesBackWithoutAMessage)
{
    ASSERT_EQ(TW_AddDeviceMessageHandler(&MessageLog::Handler, nullptr), 0);
    InterfaceWait::SetDuration(50ms); // the model is back after 30 ms
    const std::size_t opened = model->openCount();
    ASSERT_EQ(TW_Reboot(1), 0);
    EXPECT_GT(model->openCount(), opened);
    TW_DeviceMode mode = eDeviceModeUndefined;
    EXPECT_EQ(TW_GetDeviceMode(1, &mode), 0);
    EXPECT_EQ(mode, eDeviceModeGeneral);
    for (const int message : MessageLog::Get().Numbers())
        EXPECT_NE(message, eLeaveBootLoader);
}

TEST_F(RebootTest, FromTheBootLoaderTheHandlersHearOfItFirst)
{
    unsigned char answer[64];
    ASSERT_EQ(TW_GetInfo(1, "EnterBootLoader", answer), 0);
    ASSERT_EQ(ModeOnceBack(), eDeviceModeBootLoader);
    ASSERT_EQ(TW_AddDeviceMessageHandler(&MessageLog::Handler, nullptr), 0);
    model->clearCommandLog();
    InterfaceWait::SetDuration(50ms);
    ASSERT_EQ(TW_Reboot(1), 0);
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eLeaveBootLoader));
    for (const auto& message : MessageLog::Get().WaitFor(1)) {
        if (message.message == eLeaveBootLoader) {
            EXPECT_EQ(message.serial, "01-23456789abcd");
        }
    }
    bool rebooted = false;
    for (const auto& record : model->commandLog())
        rebooted = rebooted || record.opcode == 0x7714;
    EXPECT_TRUE(rebooted);
    EXPECT_EQ(ModeOnceBack(), eDeviceModeGeneral);
}

TEST_F(RebootTest, WaitsAddUpAsTheSequenceSays)
{
    struct Case
    {
        int backAtPause; // 0: never
        TW_ResultType expected;
        std::chrono::milliseconds waited;
    };
    // One pause, then one before each poll, then two around the selection.
    const Case cases[] = {{2, 0, 2000ms}, {11, 0, 6500ms}, {0, 1, 31000ms}};
    for (const auto& c : cases) {
        ComesBackAtPause(c.backAtPause);
        InterfaceWait::ResetTotal();
        EXPECT_EQ(TW_Reboot(1), c.expected) << c.backAtPause;
        EXPECT_EQ(InterfaceWait::NominalTotal(), c.waited) << c.backAtPause;
        InterfaceWait::SetHook(nullptr);
        TarnwickDeviceManager::Destroy();
        DetachAll();
        model = Attach(path);
        ASSERT_EQ(ModeOnceBack(), eDeviceModeGeneral);
    }
}

TEST_F(RebootTest, ARefusedRebootIsItsStatus)
{
    qnd::sim::Kl450Model::Fault fault;
    fault.status = 0x3323;
    model->setFault(0x7714, fault);
    EXPECT_EQ(TW_Reboot(1), 5);
    EXPECT_EQ(InterfaceWait::NominalTotal(), 0ms);
}

} // namespace
} // namespace tarnwick_test
