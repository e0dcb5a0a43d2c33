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

} // namespace qnd
