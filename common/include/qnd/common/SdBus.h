#pragma once

// The one way to hold sd-bus handles, for every process that talks on a bus (the daemon's
// logind watcher, user alerts, the notifier, the tests' fake services). Header-only: the
// notifier links nothing of ours.
//
// A bus is closed without flushing what is still queued on it: freeing it never blocks, on
// a run loop or past a deadline. A holder that must deliver its last messages (a fake service
// answering before it goes) flushes first.

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace qnd {

struct SdBusRelease
{
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};

using SdBus = std::unique_ptr<sd_bus, SdBusRelease>;
using SdBusMessage = std::unique_ptr<sd_bus_message, SdBusRelease>;
using SdBusSlot = std::unique_ptr<sd_bus_slot, SdBusRelease>;

// A client connection to the bus at `address` (a D-Bus address: a private bus, a test's) in
// `bus`; a negative errno, and `bus` empty, when there is none.
inline int OpenSdBusAt(const std::string& address, SdBus& bus)
{
    sd_bus* opened = nullptr;
    int result = sd_bus_new(&opened);
    bus.reset(opened);
    if (result >= 0)
        result = sd_bus_set_address(opened, address.c_str());
    if (result >= 0)
        result = sd_bus_set_bus_client(opened, 1);
    if (result >= 0)
        result = sd_bus_start(opened);
    if (result < 0)
        bus.reset();
    return result;
}

} // namespace qnd
