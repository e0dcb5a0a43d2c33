#pragma once

// What the service manager, its handlers and their instances share: where the console
// user comes from, how notices are shown, the program plug-in processes run, the waits of
// the plug-in life cycle (settings, so that tests can shorten them), and the device locks
// clients hold.

#include "QuenraDevice/ConsoleUser.h"
#include "QuenraDevice/Settings.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class DeviceLocks;

struct DaemonTimings
{
    // Each starts from its setting's default in the settings table.
    // After the fork, before the lock.
    double launchSettle = QuenraDevice::Settings::DefaultOf(QuenraDevice::kLaunchSettle);
    // Longest wait for the plug-in's attach.
    double launchLockWait = QuenraDevice::Settings::DefaultOf(QuenraDevice::kLaunchLockWait);
    // After the lock, before the check.
    double launchVerify = QuenraDevice::Settings::DefaultOf(QuenraDevice::kLaunchVerify);
    // Plug-in to connect for its first command.
    double connectTimeout = QuenraDevice::Settings::DefaultOf(QuenraDevice::kPluginConnectTimeout);
    // SIGUSR1 to SIGKILL.
    double shutdownDeadline = QuenraDevice::Settings::DefaultOf(QuenraDevice::kPluginStopTimeout);
    // Lost plug-in to attaching its hardware again.
    double restartDelay = QuenraDevice::Settings::DefaultOf(QuenraDevice::kRestartDelay);
    // Wake to reopening.
    double resumeDelay = QuenraDevice::Settings::DefaultOf(QuenraDevice::kResumeDelay);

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
    // Commands of one user that may wait at one running plug-in (handed on, not yet
    // answered); past it the user's next command to it is answered busy. 0: no limit.
    std::size_t userCommandsWaiting = QuenraDevice::Settings::DefaultOf(QuenraDevice::kUserCommandsWaiting);

    // The daemon's own: console user from the settings or logind, notices through the
    // notification program QND_NOTIFIER names (none when unset), started as the console user.
    static DaemonServices FromSettings();
};
