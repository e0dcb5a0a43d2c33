#pragma once

// The states of one attached instrument's plug-in, as DevicePluginInstance goes through
// them, and which changes between them can happen. What a state does with a command is
// DevicePluginInstance's; docs/architecture.md has the same table in words.

namespace qndd {

enum class InstanceState
{
    Proxy,        // no process: the daemon's own record stands for the instrument
    PreviousWait, // no process yet: the instrument's previous plug-in has not let go of it
    Settling,     // forked, given time to start
    LockPoll,     // waits for the plug-in to let go of its instrument's lock
    Verify,       // looks whether the plug-in still runs a moment later
    ConnectWait,  // launched, not bound to its hub connection yet
    Ready,        // launched and bound: it takes commands
    Stopping,     // stopped for want of clients; its end makes the instrument a proxy again
    Ending,       // ended because it lost its connection or its instrument; its end is a loss
    AttachFailed, // ended because it left before it attached; its end is a failed launch
    Lost,         // its plug-in ended while it served: the service manager takes over
    Closed,       // shut down or detached: the instance goes
};

const char* InstanceStateName(InstanceState state);

// Whether `from` may change to `to` (a state never "changes" to itself).
bool InstanceStateMayChange(InstanceState from, InstanceState to);

} // namespace qndd
