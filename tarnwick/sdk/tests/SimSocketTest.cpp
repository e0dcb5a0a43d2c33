// The interface over the simulation bus's socket: the bus is served by a
// SimServer in this process and reached only through its Unix socket, as
// every process of the service reaches qnd-usbsim.

#include "qnd/sim/Kl450Model.h"
#include "qnd/sim/SimServer.h"
#include "tarnwick/sdk/Tarnwick.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace {

std::mutex gMutex;
std::condition_variable gChanged;
std::vector<int> gMessages;

void Handler(TW_DeviceMessage message, const char*, unsigned, void*)
{
    std::lock_guard<std::mutex> lock(gMutex);
    gMessages.push_back(message);
    gChanged.notify_all();
}

bool WaitForMessage(int message)
{
    std::unique_lock<std::mutex> lock(gMutex);
    return gChanged.wait_for(lock, std::chrono::seconds(30), [&] {
        return std::find(gMessages.begin(), gMessages.end(), message) != gMessages.end();
    });
}

TEST(SimSocket, OpenCountInformationAndMessagesOverTheSocket)
{
    char folder[] = "/tmp/tw-socket-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string socket = std::string(folder) + "/bus.sock";
    // The bus is chosen once per process, on first use: before any call.
    ::setenv("QND_USB_SIM", socket.c_str(), 1);
    qnd::sim::SimServer server(socket);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    auto model = std::make_unique<qnd::sim::Kl450Model>("KL450-SOCK");
    model->setReenumerateDelay(30);
    const std::string path = server.bus().attach(std::move(model));
    server.bus().flush();

    EXPECT_EQ(TW_GetDeviceCount(), 1);
    int handle = 0;
    ASSERT_EQ(TW_OpenDevice(0, &handle), 0);
    EXPECT_EQ(handle, 1);
    unsigned char buffer[TW_DefaultAnswerSize];
    ASSERT_EQ(TW_GetInfo(1, "ChipId", buffer), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(buffer), "01-23456789abcd");
    ASSERT_EQ(TW_GetInfo(1, "VantorDeviceIdentifier", buffer), 0);
    EXPECT_EQ(reinterpret_cast<char*>(buffer), path);

    ASSERT_EQ(TW_EnableDeviceInterrupt(1, true), 0);
    ASSERT_EQ(TW_AddDeviceMessageHandler(&Handler, nullptr), 0);
    server.bus().withModel(path, [](qnd::sim::DeviceModel& device) {
        static_cast<qnd::sim::Kl450Model&>(device).pressButton();
    });
    EXPECT_TRUE(WaitForMessage(eDeviceButtonPressed));
    EXPECT_EQ(TW_SetOption("Reset", "All"), 0);
    EXPECT_TRUE(WaitForMessage(eDeviceDisconnected));
    EXPECT_EQ(TW_CloseDevice(1), 0);

    server.stop();
    ::unlink(socket.c_str());
    ::rmdir(folder);
}

} // namespace
