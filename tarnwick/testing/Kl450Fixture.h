/*
 * Test scaffolding for the simulated KL450 device. Bus() installs an in-process bus on first use,
 * and Attach and DetachAll add and remove simulated models on that bus. MessageLog is a
 * process-wide recorder: its static Handler appends each device message under a mutex and wakes
 * every waiter. Kl450Test attaches one device and clears the log before each test. After each test
 * it destroys the SDK manager first, then detaches every device.
 */
#pragma once

// The SDK over the simulated device on the in-process bus, and a recorder of
// device messages.

#include "qnd/sim/InProcessBus.h"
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

// Installed once, before the SDK first asks for the bus.
inline qnd::sim::InProcessBus& Bus()
{
    // A function-local static, so the lambda runs once even with concurrent callers. The bus's
    // ownership passes to Install, and the raw pointer stays as this function's handle.
    static qnd::sim::InProcessBus* bus = [] {
        auto created = std::make_unique<qnd::sim::InProcessBus>();
        auto* raw = created.get();
        qnd::usb::Bus::Install(std::move(created));
        return raw;
    }();
    return *bus;
}

inline void DetachAll()
{
    // Every listed device is detached by its hardware path, then the bus is flushed, as Attach
    // also does after attaching.
    for (const auto& device : Bus().list())
        Bus().detach(device.info.hardwarePath);
    Bus().flush();
}

// Attaches a new simulated device; the bus owns it until it is detached.
inline qnd::sim::Kl450Model* Attach(std::string& path, const std::string& serial = "KL450-0001")
{
    auto model = std::make_unique<qnd::sim::Kl450Model>(serial);
    auto* raw = model.get();
    raw->setReenumerateDelay(30);
    // attach hands back the new device's hardware path, which is written into the caller's string;
    // the returned raw pointer is only the caller's view of the model.
    path = Bus().attach(std::move(model));
    Bus().flush();
    return raw;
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
    static void Handler(TW_DeviceMessage message, const char* serial, unsigned flag, void* user)
    {
        auto& log = Get();
        std::lock_guard<std::mutex> lock(log.mMutex);
        // A null serial is stored as an empty string. notify_all wakes both WaitFor and
        // WaitForMessage callers so they can re-check their conditions.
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
        // wait_for also returns when the limit expires, so the copy may hold fewer than `count`
        // messages, or more if extra ones came in; callers must check the size.
        mChanged.wait_for(lock, limit, [&] { return mMessages.size() >= count; });
        return mMessages;
    }
    // Waits (bounded) until a message with this number arrived.
    bool WaitForMessage(int message, std::chrono::seconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mMutex);
        // The whole log is rescanned on every wake-up. The result is false only when the limit
        // passes without that number appearing.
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
        model = Attach(path);
        // Cleared after the attach, so the log starts each test without messages left over from
        // earlier tests.
        MessageLog::Get().Clear();
    }
    void TearDown() override
    {
        TarnwickDeviceManager::Destroy();
        DetachAll();
    }
    std::shared_ptr<TarnwickDevice> OpenActive()
    {
        auto manager = TarnwickDeviceManager::Instance();
        // EXPECT rather than ASSERT: a failed check is recorded, but the active device is still
        // fetched and returned.
        EXPECT_EQ(manager->IsActiveDeviceConnected(false), 0);
        return manager->ActiveDevice();
    }
    qnd::sim::Kl450Model* model = nullptr; // owned by the bus
    std::string path;
};

} // namespace tarnwick_test
