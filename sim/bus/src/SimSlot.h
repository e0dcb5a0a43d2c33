#pragma once

// One device on the in-process bus: the model, where it hangs, and the state
// that its open handle, its model's hooks and the bus share.

#include "qnd/sim/DeviceModel.h"
#include "qnd/usb/Usb.h"

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qnd::sim {

struct SlotState
{
    std::mutex mutex;
    std::condition_variable changed;
    bool attached = false; // enumerated and openable (false while re-enumerating)
    bool removed = false;  // unplugged for good
    bool open = false;
    // Counts attachments: a handle opened in one is dead in every later one.
    std::uint64_t generation = 0;
    // Bumped by the model's wake(): an IN transfer waiting for data looks again.
    std::uint64_t wakeSequence = 0;
    // Per endpoint: cancelTransfers() bumps the epoch (ending the transfers
    // pending then) and sets the flag (ending later ones until resumeTransfers()).
    std::array<std::uint32_t, 256> cancelEpoch{};
    std::array<bool, 256> cancelled{};
    usb::DeviceInfo info;
};

struct Slot
{
    // Serialises every call into the model. Taken before state->mutex, never
    // after it, and never while the bus's own list lock is held.
    std::mutex modelMutex;
    std::unique_ptr<DeviceModel> model;
    std::shared_ptr<SlotState> state = std::make_shared<SlotState>();
    std::vector<int> ports;
    std::string parent;
    std::string path;
    std::string parentPath;
};

// The open handle of a device on the in-process bus.
std::unique_ptr<usb::Device> MakeSimDevice(std::shared_ptr<Slot> slot, std::uint64_t generation,
                                           usb::DeviceInfo info);

} // namespace qnd::sim
