#pragma once

// A tiny in-process USB bus for the SDK's tests: hosts device models, routes
// transfers to them, reports hot-plug and lets a model re-enumerate.

#include "qnd/sim/DeviceModel.h"
#include "qnd/usb/Usb.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tarnwick_test {

class TestBus : public qnd::usb::Bus
{
public:
    struct Slot;

    TestBus() = default;
    ~TestBus() override = default;

    // Attaches a model; returns its hardware path.
    std::string attach(std::shared_ptr<qnd::sim::DeviceModel> model);
    void detach(const std::string& hardwarePath);
    void detachAll();
    // Time between leaving and coming back when a model re-enumerates.
    void setReenumerateDelay(std::chrono::milliseconds delay) { mReenumerateDelay = delay; }
    std::size_t attachedCount();

    std::vector<qnd::usb::DeviceInfo> enumerate() override;
    int open(const std::string& hardwarePath, std::unique_ptr<qnd::usb::Device>& device) override;
    int subscribe(qnd::usb::HotplugCallback callback) override;
    void unsubscribe(int token) override;

private:
    void notify(bool arrived, const qnd::usb::DeviceInfo& info);
    void reenumerate(std::shared_ptr<Slot> slot);

    std::mutex mMutex;
    std::map<int, std::shared_ptr<Slot>> mSlots; // by attach order
    int mNextPort = 1;
    std::recursive_mutex mCallbackMutex;
    std::map<int, qnd::usb::HotplugCallback> mCallbacks;
    int mNextToken = 1;
    std::chrono::milliseconds mReenumerateDelay{30};
};

} // namespace tarnwick_test
