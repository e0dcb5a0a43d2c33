#pragma once

// What the service manager, its handlers and their instances share: where the console
// user comes from, how notices are shown, the program plug-in processes run, the waits of
// the plug-in life cycle (settings, so that tests can shorten them), and the device locks
// clients hold.

#include "QuenraDevice/ConsoleUser.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DeviceLocks;

struct DaemonTimings
{
    double launchSettle = 1.0;      // QND_LAUNCH_SETTLE: after the fork, before the lock
    double launchLockWait = 30.0;   // QND_LAUNCH_LOCK_WAIT: longest wait for the plug-in's attach
    double launchVerify = 3.0;      // QND_LAUNCH_VERIFY: after the lock, before the check
    double connectTimeout = 15.0;   // QND_PLUGIN_CONNECT_TIMEOUT: plug-in to connect for its first command
    double shutdownDeadline = 10.0; // QND_PLUGIN_STOP_TIMEOUT: SIGUSR1 to SIGKILL
    double restartDelay = 4.0;      // QND_RESTART_DELAY: lost plug-in to attaching its hardware again
    double resumeDelay = 8.0;       // QND_RESUME_DELAY: wake to reopening

    static DaemonTimings FromSettings();
};

struct DaemonServices
{
    std::shared_ptr<const QuenraDevice::ConsoleUserSource> consoleUsers;
    // Plug-in processes run this program in plug-in host mode.
    std::string executable = "/proc/self/exe";
    // Shows a notice (arguments after the program name); unset: none shown.
    std::function<void(const std::vector<std::string>& arguments)> showNotice;
    DaemonTimings timings;
    // The locks on the instruments, kept across their plug-ins' ends; null: none kept (the
    // service manager makes them).
    std::shared_ptr<DeviceLocks> deviceLocks;
    // Whether a command naming an instrument that is not attached is answered "no such
    // instrument". Off on a test hub, where processes the daemon does not know stand in for
    // plug-ins and answer for instruments of their own.
    bool answersUnknownInstruments = true;

    // The daemon's own: console user from the settings or logind, notices through the
    // notification program QND_NOTIFIER names (none when unset), started as the console user.
    static DaemonServices FromSettings();
};
