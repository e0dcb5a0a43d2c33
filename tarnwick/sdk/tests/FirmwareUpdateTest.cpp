// Firmware, boot-loader and welcome-image uploads: the boot-loader entry at
// open, RAM downloads, and the flash at close, across re-enumeration.

#include "../src/InterfaceWait.h"
#include "InterfaceFixture.h"
#include "PayloadBuilders.h"
#include "TransferHelpers.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace tarnwick_test {
namespace {

using namespace std::chrono_literals;
using Fault = qnd::sim::Kl450Model::Fault;
using Orvesta::DeviceDriver::Tarnwick::SDK::InterfaceWait;

constexpr std::uint16_t kEnterBootLoader = 0x7810;
constexpr std::uint16_t kDownload = 0x7712;
constexpr std::uint16_t kFlash = 0x7713;
constexpr std::uint32_t kRawBuffer = 0x200;

class FirmwareUpdateTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        model->setBufferSize(kRawBuffer);
        Open();
        // The model is back 30 ms after the switch: each pause outlasts that.
        InterfaceWait::SetDuration(50ms);
        InterfaceWait::ResetTotal();
        model->clearCommandLog();
    }
    void TearDown() override
    {
        InterfaceWait::SetHook(nullptr);
        InterfaceWait::SetDuration(InterfaceWait::kNominal);
        InterfaceTest::TearDown();
    }
    static sFileObject Upload(const char* version) { return tarnwick_test::Upload("FW", "", "", version); }
    static TW_ResultType OpenFile(const char* name, TW_FileMode mode, sFileObject& object, unsigned& chunk)
    {
        return tarnwick_test::OpenFile(name, mode, object, &chunk);
    }
    std::size_t Count(std::uint16_t opcode) const
    {
        const auto log = model->commandLog();
        return std::count_if(log.begin(), log.end(), [&](const auto& r) { return r.opcode == opcode; });
    }
    void WaitUntilAnswering()
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        TW_DeviceMode mode = eDeviceModeUndefined;
        while (TW_GetDeviceMode(1, &mode) != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    // The pause before the first poll lasts until the device has left and is back: a
    // loaded machine may take longer than any fixed pause for the re-enumeration.
    void BackBeforeTheFirstPoll()
    {
        auto gone = TarnwickDeviceManager::Instance()->ActiveDevice();
        auto pauses = std::make_shared<int>(0);
        InterfaceWait::SetHook([gone, pauses] {
            if (++*pauses != 3) // after the record, after the switch, then the first poll
                return;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while ((!gone->IsDetached() || Bus().list().empty()) &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
        });
    }
    // The device is in its boot loader (switched there without the interface).
    void PutInBootLoader()
    {
        unsigned char answer[64];
        ASSERT_EQ(TW_GetInfo(1, "EnterBootLoader", answer), 0);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        TW_DeviceMode mode = eDeviceModeUndefined;
        while ((TW_GetDeviceMode(1, &mode) != 0 || mode != eDeviceModeBootLoader) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_EQ(mode, eDeviceModeBootLoader);
        model->clearCommandLog();
    }
};

TEST_F(FirmwareUpdateTest, EachImageIsFlashedAcrossTheSwitch)
{
    ASSERT_EQ(TW_AddDeviceMessageHandler(&MessageLog::Handler, nullptr), 0);
    struct Case
    {
        const char* name;
        std::uint8_t type;
    };
    const Case cases[] = {{"Firmware.bin", 2}, {"Bootloader.bin", 1}, {"Welcome.bmp", 6}};
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sFileObject object = Upload("9.9");
        unsigned chunk = 0;
        InterfaceWait::ResetTotal();
        if (first)
            BackBeforeTheFirstPoll();
        ASSERT_EQ(OpenFile(c.name, eFileModeWrite, object, chunk), 0);
        InterfaceWait::SetHook(nullptr);
        EXPECT_EQ(chunk, kRawBuffer - 40);
        EXPECT_EQ(model->mode(), 8);
        if (first) {
            // Recorded at open, announced, switched: 2.5 s when the first poll finds it.
            EXPECT_EQ(Count(kEnterBootLoader), 1u);
            EXPECT_EQ(model->file("Versions.dat"),
                      VersionsFile({{c.type, "FW", "", "", "", "9.9", 0xFFFFFFFF, ""}}));
            EXPECT_TRUE(MessageLog::Get().WaitForMessage(eEnterBootLoader));
            EXPECT_EQ(InterfaceWait::NominalTotal(), 2500ms);
            first = false;
        } else {
            // Already in the boot loader: no switch, nothing recorded.
            EXPECT_EQ(Count(kEnterBootLoader), 1u);
            EXPECT_EQ(InterfaceWait::NominalTotal(), 0ms);
        }
        const Bytes image = [&] {
            Bytes bytes(chunk * 3 + 5);
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<std::uint8_t>(i * 13 + c.type);
            return bytes;
        }();
        ASSERT_EQ(WriteAll(object, image, chunk), 0);
        EXPECT_EQ(object.bytesTransferred, static_cast<std::int32_t>(image.size()));
        ASSERT_EQ(TW_FileClose(&object), 0);
        EXPECT_EQ(object.deviceHandle, 0u);
        EXPECT_EQ(model->flashedImage(c.type), image);
        EXPECT_EQ(TW_FileClose(&object), 20);
    }
    EXPECT_EQ(Count(kFlash), 3u);
}

// Nothing short of a complete download is flashed.
TEST_F(FirmwareUpdateTest, IncompleteDownloadsAreNeverFlashed)
{
    PutInBootLoader();
    unsigned chunk = 0;
    Bytes piece(16, 0xA5);
    unsigned n = static_cast<unsigned>(piece.size());

    sFileObject empty = Upload("1");
    ASSERT_EQ(OpenFile("Firmware.bin", eFileModeWrite, empty, chunk), 0);
    EXPECT_EQ(TW_FileClose(&empty), 13);

    sFileObject failed = Upload("1");
    ASSERT_EQ(OpenFile("Firmware.bin", eFileModeWrite, failed, chunk), 0);
    ASSERT_EQ(TW_FileWrite(&failed, piece.data(), &n), 0);
    Fault refused;
    refused.status = 0x3302;
    model->setFault(kDownload, refused);
    EXPECT_EQ(TW_FileWrite(&failed, piece.data(), &n), 21);
    model->clearFaults();
    ASSERT_EQ(TW_FileWrite(&failed, piece.data(), &n), 0);
    EXPECT_EQ(TW_FileClose(&failed), 21);
    EXPECT_EQ(TW_FileClose(&failed), 20);

    sFileObject reading = Upload("1");
    ASSERT_EQ(OpenFile("Firmware.bin", eFileModeRead, reading, chunk), 38);
    EXPECT_EQ(TW_FileWrite(&reading, piece.data(), &n), 38);
    EXPECT_EQ(TW_FileClose(&reading), 20);

    EXPECT_EQ(Count(kFlash), 0u);
    EXPECT_TRUE(model->flashedImage(2).empty());
}

TEST_F(FirmwareUpdateTest, TheSwitchCanFail)
{
    sFileObject object = Upload("2");
    unsigned chunk = 0;

    // The device refuses the switch (this model restarts all the same, in
    // general mode: it is let back before going on).
    model->setBootLoaderEntryMode(1);
    Fault guard;
    guard.status = 0x3304;
    model->setFault(kEnterBootLoader, guard);
    EXPECT_EQ(OpenFile("Firmware.bin", eFileModeWrite, object, chunk), 23);
    model->clearFaults();
    WaitUntilAnswering();

    // The device comes back in sync mode.
    model->setBootLoaderEntryMode(3);
    EXPECT_EQ(OpenFile("Firmware.bin", eFileModeWrite, object, chunk), 41);
    EXPECT_EQ(object.type, eFileTypeUnknown);
    EXPECT_EQ(TW_FileClose(&object), 20);
    // The record was written before the switch.
    EXPECT_TRUE(model->file("Versions.dat").has_value());
    WaitUntilAnswering();

    // The device never comes back: 61 polls, 31.5 s of nominal waiting.
    model->setReenumerateDelay(5000);
    InterfaceWait::SetDuration(0ms);
    int pauses = 0;
    InterfaceWait::SetHook([&] {
        if (++pauses == 2)
            DetachAll();
    });
    InterfaceWait::ResetTotal();
    EXPECT_EQ(OpenFile("Firmware.bin", eFileModeWrite, object, chunk), 1);
    EXPECT_EQ(InterfaceWait::NominalTotal(), 31500ms);
    EXPECT_EQ(TW_FileClose(&object), 20);
}

} // namespace
} // namespace tarnwick_test
