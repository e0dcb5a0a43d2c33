// Handles, the device count, connection, event reporting and device messages.

#include "../../utilities/tests/logging/TestLoggingAccess.h"
#include "InterfaceFixture.h"
#include "qnd/usb/Usb.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>

namespace tarnwick_test {
namespace {

using DeviceHandleTest = InterfaceTest;

TEST_F(DeviceHandleTest, HandlesOutsideOneToTenAreRefusedBeforeTheDevice)
{
    Open();
    model->clearCommandLog();
    for (const TW_deviceHandleType handle : {0u, 11u, 0xFFFFFFFFu}) {
        unsigned char buffer[16] = {0xEE};
        EXPECT_EQ(TW_GetInfo(handle, "ChipId", buffer), 4001) << handle;
        EXPECT_EQ(buffer[0], 0xEE);
        EXPECT_EQ(TW_EnableDeviceInterrupt(handle, true), 4001) << handle;
        EXPECT_EQ(TW_CloseDevice(handle), 39) << handle;
    }
    EXPECT_TRUE(model->commandLog().empty());
}

TEST_F(DeviceHandleTest, OneHandleAtATimeUntilTheCountFreesThem)
{
    EXPECT_EQ(TW_GetDeviceCount(), 1);
    int handle = -1;
    ASSERT_EQ(TW_OpenDevice(0, &handle), 0);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(TW_OpenDevice(0, &handle), 4000);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(TW_GetDeviceCount(), 1);
    EXPECT_EQ(TW_OpenDevice(0, &handle), 0);
    EXPECT_EQ(handle, 1);

    // Closing keeps the last error; a free slot closes too.
    TW_SetOption(nullptr, "x");
    EXPECT_EQ(TW_CloseDevice(1), 0);
    EXPECT_EQ(TW_CloseDevice(1), 0);
    EXPECT_EQ(Option("LastError"), "13");
    EXPECT_EQ(TW_OpenDevice(0, &handle), 0);

    EXPECT_EQ(TW_OpenDevice(0, nullptr), 13);
}

TEST_F(DeviceHandleTest, AMissingSecondDeviceLeavesItsTypeSelected)
{
    int handle = -1;
    EXPECT_EQ(TW_OpenDevice(1, &handle), 43);
    EXPECT_EQ(handle, 0);
    // Global options, the selection among them, open no device.
    char text[64];
    EXPECT_EQ(TW_GetOption("DeviceType", text), 0);
    EXPECT_STREQ(text, "Tarnwick1");
    ASSERT_EQ(TW_OpenDevice(0, &handle), 0);
    EXPECT_EQ(handle, 1);
    // Slot 1 stayed empty: its selection fails.
    unsigned char buffer[64];
    EXPECT_EQ(TW_GetInfo(2, "ChipId", buffer), 13);
}

TEST_F(DeviceHandleTest, ADeviceAnotherProcessHoldsIsCountedAndNeverAsked)
{
    // The first device is another process's: counting, selecting the second, opening it,
    // reading the last error and letting go reach the second only.
    std::unique_ptr<qnd::usb::Device> held;
    ASSERT_EQ(qnd::usb::Bus::Get().open(path, held), qnd::usb::kSuccess);
    std::string secondPath;
    qnd::sim::Kl450Model* second = Attach(secondPath, "SECOND");
    model->clearCommandLog();

    EXPECT_EQ(TW_GetDeviceCount(), 2);
    int handle = -1;
    EXPECT_EQ(TW_OpenDevice(0, &handle), 43);
    EXPECT_EQ(TW_GetDeviceCount(), 2);
    ASSERT_EQ(TW_OpenDevice(1, &handle), 0);
    EXPECT_EQ(handle, 2);
    unsigned char serial[64] = {};
    ASSERT_EQ(TW_GetInfo(2, "SerialNumber", serial), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(serial), "SECOND");
    EXPECT_EQ(LastErrorText(), "");
    EXPECT_EQ(TW_CloseDevice(2), 0);
    EXPECT_EQ(TW_SetOption("Reset", "All"), 0);
    EXPECT_FALSE(second->commandLog().empty());
    EXPECT_TRUE(model->commandLog().empty());

    // Nothing open of the selected type: "Reset" "All" opens none to tell it.
    EXPECT_EQ(TW_SetOption("Reset", "All"), 2);
    EXPECT_TRUE(model->commandLog().empty());
    held.reset();
}

TEST_F(DeviceHandleTest, AHandleFailsOnceItsUnitLeftAndNeverReachesTheOneInItsPlace)
{
    std::string secondPath;
    qnd::sim::Kl450Model* second = Attach(secondPath, "SECOND");
    ASSERT_EQ(TW_GetDeviceCount(), 2);
    Open();
    ASSERT_EQ(TW_AddDeviceMessageHandler(&MessageLog::Handler, nullptr), 0);
    ASSERT_EQ(TW_EnableDeviceInterrupt(1, true), 0);
    unsigned char serial[64] = {};
    ASSERT_EQ(TW_GetInfo(1, "SerialNumber", serial), 0);
    ASSERT_STREQ(reinterpret_cast<char*>(serial), "KL450-0001");

    // The first unit leaves: the second now stands first on the bus.
    Bus().detach(path);
    Bus().flush();
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceDisconnected));
    second->clearCommandLog();
    TW_DeviceMode mode = eDeviceModeGeneral;
    EXPECT_EQ(TW_GetDeviceMode(1, &mode), 2);
    std::fill(std::begin(serial), std::end(serial), 0);
    EXPECT_NE(TW_GetInfo(1, "SerialNumber", serial), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(serial), "");
    sDiskSpaceData space{};
    EXPECT_EQ(TW_GetDiskSpace(1, &space), 2);
    EXPECT_TRUE(second->commandLog().empty());

    // A new open by place reaches the unit standing there now.
    EXPECT_EQ(TW_GetDeviceCount(), 1);
    int handle = -1;
    ASSERT_EQ(TW_OpenDevice(0, &handle), 0);
    ASSERT_EQ(TW_GetInfo(1, "SerialNumber", serial), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(serial), "SECOND");
}

TEST_F(DeviceHandleTest, IndexesAboveOneTouchNoSlot)
{
    int handle = -1;
    model->clearCommandLog();
    EXPECT_EQ(TW_OpenDevice(2, &handle), 43);
    EXPECT_EQ(handle, 0);
    EXPECT_TRUE(model->commandLog().empty());
    EXPECT_EQ(Option("DeviceType"), "Tarnwick");
    ASSERT_EQ(TW_OpenDevice(0, &handle), 0);
    EXPECT_EQ(handle, 1);
}

TEST_F(DeviceHandleTest, NoDeviceCountsZeroAndConnectsWithTwo)
{
    DetachAll();
    EXPECT_EQ(TW_GetDeviceCount(), 0);
    EXPECT_EQ(TW_IsConnected(), 2);
    int handle = -1;
    EXPECT_EQ(TW_OpenDevice(0, &handle), 43);
    EXPECT_EQ(handle, 0);
}

TEST_F(DeviceHandleTest, AFailingIdentityQueryIsForty)
{
    qnd::sim::Kl450Model::Fault fault;
    fault.status = 0x3302;
    model->setFault(0x7807, fault);
    EXPECT_EQ(TW_IsConnected(), 40);
    int handle = -1;
    EXPECT_EQ(TW_OpenDevice(0, &handle), 0); // the device is held now, not detached
    model->clearFaults();
}

TEST_F(DeviceHandleTest, InformationAndItsFailures)
{
    Open();
    unsigned char buffer[TW_DefaultAnswerSize];
    ASSERT_EQ(TW_GetInfo(1, "ChipId", buffer), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "01-23456789abcd");

    // A free slot: the selection's own result.
    EXPECT_EQ(TW_GetInfo(3, "ChipId", buffer), 13);
    EXPECT_EQ(LastErrorText(), "Exception in TW_SetOption:\nUnsupported device type: ");

    // After an exception the answer is 16; the last error keeps the number.
    EXPECT_EQ(TW_GetInfo(1, nullptr, buffer), 16);
    EXPECT_EQ(Option("LastError"), "13");
    EXPECT_EQ(TW_GetInfo(1, "", buffer), 16);
    EXPECT_EQ(LastErrorText(), "Exception in TW_GetInfo:\nxKey must not be empty");
    EXPECT_EQ(TW_GetInfo(1, "ChipId", nullptr), 16);
    EXPECT_EQ(LastErrorText(), "Exception in TW_GetInfo:\nbuffer must not be null");

    // A device status maps through the interface's table.
    qnd::sim::Kl450Model::Fault fault;
    fault.status = 0x3305;
    model->setFault(0x7701, fault);
    buffer[0] = 0xEE;
    EXPECT_EQ(TW_GetInfo(1, "FirmwareVersion", buffer), 24);
    EXPECT_EQ(buffer[0], 0xEE);
    fault.status = 0x3327;
    model->setFault(0x7701, fault);
    EXPECT_EQ(TW_GetInfo(1, "FirmwareVersion", buffer), 0); // the core's success variant
    model->clearFaults();

    // No device to open: the selection succeeds (it opens none), the device's call fails
    // with 16 and the last error says 2 (a held device that left answers 3 until its event
    // thread has seen it go).
    TarnwickDeviceManager::Destroy();
    DetachAll();
    EXPECT_EQ(TW_GetInfo(1, "ChipId", buffer), 16);
    EXPECT_EQ(Option("LastError"), "2");
}

TEST_F(DeviceHandleTest, LongDeviceTextsAreCutToTheCallersBuffer)
{
    Open();
    // A 32 KiB text answer, multi-byte characters across every cut.
    std::string text;
    while (text.size() < 32000)
        text += "\xC3\xA9"; // é
    qnd::sim::Kl450Model::Fault fault;
    fault.payload = qnd::sim::Kl450Model::Bytes(text.begin(), text.end());
    fault.payload->push_back(0);
    model->setFault(0x7812, fault);

    std::vector<unsigned char> buffer(TW_DefaultAnswerSize + 16, 0xEE);
    ASSERT_EQ(TW_GetInfo(1, "InfoStrings", buffer.data()), 0);
    const std::string got(reinterpret_cast<char*>(buffer.data()));
    EXPECT_EQ(got.size(), 4094u); // 4095 would split a character
    EXPECT_EQ(buffer[TW_DefaultAnswerSize], 0xEE);

    unsigned char small[6];
    ASSERT_EQ(TW_GetInfoEx(1, "InfoStrings", small, sizeof(small)), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(small), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(TW_GetInfoEx(1, "InfoStrings", small, 0), 16);

    // The interface's own buffer of short answers is no exception.
    fault.payload->assign(text.begin(), text.end());
    model->setFault(0x7813, fault);
    EXPECT_EQ(TW_EnableDeviceInterrupt(1, true), 0);
    model->clearFaults();
}

TEST_F(DeviceHandleTest, EventReportingSwitchesThePipe)
{
    Open();
    model->clearCommandLog();
    EXPECT_EQ(TW_EnableDeviceInterrupt(1, false), 0);
    EXPECT_FALSE(model->pipeOn());
    EXPECT_EQ(TW_EnableDeviceInterrupt(1, true), 0);
    EXPECT_TRUE(model->pipeOn());
    const auto log = model->commandLog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].opcode, 0x7813);
    EXPECT_EQ(log[0].parameters, qnd::sim::Kl450Model::Bytes{0});
    EXPECT_EQ(log[1].parameters, qnd::sim::Kl450Model::Bytes{1});
}

std::atomic<int> gRaised{0};
void RaisingHandler(TW_DeviceMessage, const char*, unsigned, void*)
{
    ++gRaised;
    throw std::runtime_error("handler");
}

TEST_F(DeviceHandleTest, MessagesReachEveryHandlerOnTheMessageThread)
{
    Open();
    int a = 0, b = 0;
    EXPECT_EQ(TW_AddDeviceMessageHandler(nullptr, &a), 13);
    EXPECT_EQ(Option("LastError"), "0");
    ASSERT_EQ(TW_AddDeviceMessageHandler(&RaisingHandler, nullptr), 0);
    ASSERT_EQ(TW_AddDeviceMessageHandler(&MessageLog::Handler, &a), 0);
    ASSERT_EQ(TW_AddDeviceMessageHandler(&MessageLog::Handler, &b), 0);

    model->pressButton();
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceButtonPressed));
    std::string second;
    Attach(second, "KL450-0002");
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceAttached));
    for (const auto& message : MessageLog::Get().WaitFor(2)) {
        EXPECT_EQ(message.user, &b);
        const bool attached = message.message == eDeviceAttached;
        EXPECT_EQ(message.serial, attached ? "unknown" : "01-23456789abcd");
        EXPECT_EQ(message.flag, attached ? 0u : 1u);
    }
    EXPECT_GE(gRaised.load(), 2);

    // The last handler gone, nothing more arrives; the thread is stopped.
    EXPECT_EQ(TW_RemoveDeviceMessageHandler(nullptr), 0);
    MessageLog::Get().Clear();
    EXPECT_EQ(TW_GetInfo(1, "ChipId", std::vector<unsigned char>(64).data()), 0);
}

TEST_F(DeviceHandleTest, ResetAllDeliversTheDetachmentAndStartsAfresh)
{
    Open();
    ASSERT_EQ(TW_AddDeviceMessageHandler(&MessageLog::Handler, nullptr), 0);
    EXPECT_EQ(TW_SetOption("Reset", "All"), 0);
    // Delivered before the manager went, not merely queued.
    EXPECT_EQ(MessageLog::Get().Numbers(), std::vector<int>{eDeviceDisconnected});
    // The selection starts afresh. Read from the global setting itself: TW_GetOption
    // would ask the device when it can be opened, and whether the old manager has let
    // it go at this moment is a matter of timing.
    EXPECT_EQ(
        Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration::Properties::GlobalProperties()->GetValue(
            "DeviceType"),
        "Tarnwick");
    // The handlers went with the manager; the handle table stayed: handle 1 serves again
    // once the old manager's device is closed.
    model->pressButton();
    unsigned char buffer[64];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    TW_ResultType answer = TW_GetInfo(1, "ChipId", buffer);
    while (answer != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        answer = TW_GetInfo(1, "ChipId", buffer);
    }
    EXPECT_EQ(answer, 0) << LastErrorText();
    EXPECT_EQ(MessageLog::Get().Numbers(), std::vector<int>{eDeviceDisconnected});

    // Without a device there is nothing to reset.
    TarnwickDeviceManager::Destroy();
    DetachAll();
    EXPECT_EQ(TW_SetOption("Reset", "All"), 2);
}

// What a handler may not do: wait for the thread it runs on.
std::atomic<int> gFromHandler[3];
std::atomic<bool> gAsked{false};
void ForbiddenHandler(TW_DeviceMessage message, const char*, unsigned, void*)
{
    if (message != eDeviceButtonPressed || gAsked.exchange(true))
        return;
    gFromHandler[0] = TW_AddDeviceMessageHandler(&MessageLog::Handler, nullptr);
    gFromHandler[1] = TW_RemoveDeviceMessageHandler(nullptr);
    gFromHandler[2] = TW_SetOption("Reset", "All");
    MessageLog::Handler(message, "", 1, nullptr);
}

TEST_F(DeviceHandleTest, AHandlerCannotChangeHandlersOrReset)
{
    gAsked = false; // the handler acts once per run, also under --gtest_repeat
    for (auto& result : gFromHandler)
        result = -1;
    Open();
    ASSERT_EQ(TW_AddDeviceMessageHandler(&ForbiddenHandler, nullptr), 0);
    model->pressButton();
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceButtonPressed));
    EXPECT_EQ(gFromHandler[0], 13);
    EXPECT_EQ(gFromHandler[1], 13);
    EXPECT_EQ(gFromHandler[2], 13);
}

TEST_F(DeviceHandleTest, CallsWriteNoLogLines)
{
    TestLoggingClear();
    Open();
    unsigned char buffer[64];
    TW_GetInfo(1, "ChipId", buffer);
    TW_GetInfo(0, "ChipId", buffer);
    TW_SetOption(nullptr, nullptr);
    TW_GetOption("SDKVersion", reinterpret_cast<char*>(buffer));
    const std::string lines = TestLoggingLines();
    EXPECT_EQ(lines.find("Tarnwick.SDK.Interface"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("TW_"), std::string::npos) << lines;
}

} // namespace
} // namespace tarnwick_test
