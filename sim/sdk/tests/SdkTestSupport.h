#pragma once

// What the stand-in SDK tests share: a simulation bus for the process (in-process,
// or a running qnd-usbsim), presence models on it, and a clean SDK per test.

#include "qnd/sdksim/Control.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/usb/Usb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnd::sdksim::test {

// Waits for `done` with a generous deadline (CI machines may be slow and loaded).
inline bool WaitFor(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

inline std::vector<Control*> AllControls()
{
    return {&Z6Pro3Control(), &Z6ProControl(), &Z6StudioControl(), &ColorTintoControl()};
}

// A fresh in-process bus and clean SDKs for every test.
class InProcessSdkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (Control* control : AllControls())
            control->reset();
        auto bus = std::make_unique<sim::InProcessBus>();
        mBus = bus.get();
        usb::Bus::Install(std::move(bus));
    }
    void TearDown() override
    {
        for (Control* control : AllControls())
            control->reset();
    }

    sim::InProcessBus& bus() { return *mBus; }
    std::string attach(const std::string& model, const std::string& serial, const std::string& parent = "")
    {
        const std::string path = mBus->attach(sim::CreateModel(model, serial), parent);
        mBus->flush();
        return path;
    }
    // Words as `qnd-usbsim scenario` hands them to the device's model.
    int scenario(const std::string& device, const std::vector<std::string>& words,
                 std::string* error = nullptr)
    {
        int result = usb::kErrorNotFound;
        std::string reason;
        mBus->withModel(device, [&](sim::DeviceModel& model) { result = model.scenario(words, reason); });
        if (error != nullptr)
            *error = reason;
        return result;
    }
    void apply(Control& control, const std::vector<std::string>& words)
    {
        std::string error;
        ASSERT_TRUE(control.apply(words, error)) << error;
    }

private:
    sim::InProcessBus* mBus = nullptr;
};

// Events as a handler saw them, with the thread they came on.
struct EventLog
{
    std::mutex mutex;
    std::vector<unsigned> events;
    std::vector<std::thread::id> threads;

    void add(unsigned event)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(event);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<unsigned> seen()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    bool waitFor(std::size_t count)
    {
        return WaitFor([&] { return seen().size() >= count; });
    }
};

} // namespace qnd::sdksim::test
