#pragma once

// One bus device an SDK holds open: the instrument or its table. It reads the
// presence model's scenario words over the device and watches the model's
// interrupt endpoint for new ones on a thread of its own.

#include "qnd/sdksim/Scenario.h"
#include "qnd/usb/Usb.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qnd::sdksim {

class BusLink
{
public:
    // Takes the open device; `changed` runs on the watch thread whenever the
    // model signals new words.
    BusLink(std::unique_ptr<usb::Device> device, std::function<void()> changed);
    ~BusLink(); // stops the watch thread, then closes the device
    BusLink(const BusLink&) = delete;
    BusLink& operator=(const BusLink&) = delete;

    const usb::DeviceInfo& info() const { return mDevice->info(); }
    // The model's words; false when the device is gone (or answers nonsense).
    bool read(std::uint32_t& generation, std::vector<ScenarioWord>& words);
    bool gone() const { return mGone; }
    // Asks the device for its status: false once it has left the bus.
    bool alive();

private:
    void watch();

    std::unique_ptr<usb::Device> mDevice;
    std::function<void()> mChanged;
    std::atomic<bool> mGone{false};
    std::atomic<bool> mStopping{false};
    // The words are read before every SDK call, from whichever thread makes it: one
    // buffer for the link's reads, made once, where a fresh one a call would be cleared
    // and, on a thread whose heap is new, faulted in page by page every time.
    std::mutex mReadMutex;
    std::vector<std::uint8_t> mReadBuffer;
    std::thread mWatcher;
};

} // namespace qnd::sdksim
