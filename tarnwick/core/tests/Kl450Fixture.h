/*
 * Connects the SDK to an in-process test bus and records the device messages it sends. Bus()
 * creates one TestBus per process and installs it as the USB bus the low-level code uses. Each
 * test's SetUp attaches a fresh Kl450Model to that bus and keeps its path. TearDown destroys the
 * device manager and then detaches every device. MessageLog collects the messages passed to its
 * Handler callback under a mutex, and lets tests wait, with a time limit, for a message count or
 * for one message number.
 */
#pragma once

// The SDK over the simulated device on the in-process test bus, and a
// recorder of device messages.

#include "TestBus.h"
#include "qnd/sim/Kl450Model.h"
#include "tarnwick/core/TarnwickDeviceManager.h"
#include "tarnwick/usb/UsbBus.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick_test {

using Orvesta::DeviceDriver::Tarnwick::SDK::TarnwickDevice;
using Orvesta::DeviceDriver::Tarnwick::SDK::TarnwickDeviceManager;

inline TestBus& Bus()
{
    // The static local is initialised only once, on the first call, so SetUsbBus runs one time and
    // every test in the process shares this bus.
    static std::shared_ptr<TestBus> bus = [] {
        auto created = std::make_shared<TestBus>();
        Orvesta::DeviceDriver::Tarnwick::LowLevel::SetUsbBus(created);
        return created;
    }();
    return *bus;
}

struct Message
{
    int message;
    std::string serial;
    unsigned flag;
    void* user;
};

class MessageLog
{
public:
    static MessageLog& Get()
    {
        static MessageLog log;
        return log;
    }
    // Matches the SDK's message-handler signature, so it can be registered directly. A null serial
    // is stored as an empty string, and notify_all wakes any WaitFor or WaitForMessage that is
    // blocked.
    static void Handler(TW_DeviceMessage message, const char* serial, unsigned flag, void* user)
    {
        auto& log = Get();
        std::lock_guard<std::mutex> lock(log.mMutex);
        log.mMessages.push_back({message, serial ? serial : "", flag, user});
        log.mChanged.notify_all();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mMessages.clear();
    }
    // Waits (bounded) until `count` messages arrived; returns what arrived.
    std::vector<Message> WaitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // wait_for returns when the limit expires even if fewer messages arrived, so callers must
        // check the size of the returned vector themselves.
        mChanged.wait_for(lock, limit, [&] { return mMessages.size() >= count; });
        return mMessages;
    }
    // Waits (bounded) until a message with this number arrived.
    bool WaitForMessage(int message, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // Returns false if the limit expires before any message with that number has been logged.
        return mChanged.wait_for(lock, limit, [&] {
            for (const auto& m : mMessages)
                if (m.message == message)
                    return true;
            return false;
        });
    }
    std::vector<int> Numbers()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<int> numbers;
        for (const auto& m : mMessages)
            numbers.push_back(m.message);
        return numbers;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Message> mMessages;
};

class Kl450Test : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The re-enumeration delay is set before the model is attached, so it applies to this
        // test's device.
        Bus().setReenumerateDelay(std::chrono::milliseconds(30));
        model = std::make_shared<qnd::sim::Kl450Model>();
        path = Bus().attach(model);
        // Clears messages left by earlier tests, so they cannot satisfy this test's waits.
        MessageLog::Get().Clear();
    }
    void TearDown() override
    {
        // Destroys the manager while the device is still attached, then empties the bus for the
        // next SetUp.
        TarnwickDeviceManager::Destroy();
        Bus().detachAll();
    }
    std::shared_ptr<TarnwickDevice> OpenActive()
    {
        auto manager = TarnwickDeviceManager::Instance();
        // 0 means the active device is connected. EXPECT_EQ lets the test continue on failure, and
        // ActiveDevice then throws when the device is absent.
        EXPECT_EQ(manager->IsActiveDeviceConnected(false), 0);
        return manager->ActiveDevice();
    }
    // Waits (bounded) until the bus lists `count` devices.
    static bool WaitForAttached(std::size_t count)
    {
        // 1000 checks, 10 ms apart, bound the wait to about ten seconds.
        for (int i = 0; i < 1000; ++i) {
            if (Bus().attachedCount() == count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::shared_ptr<qnd::sim::Kl450Model> model;
    std::string path;
};

} // namespace tarnwick_test
