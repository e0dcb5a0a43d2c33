#pragma once

// The device locks clients hold, as the daemon sees them pass on their way to and from the
// plug-ins: a "Lock" its plug-in answered 0 makes its sender the holder, an "Unlock" of the
// holder answered 0 ends the lock, and each command of the holder handed to the plug-in
// starts the lock's time again, as it does in the plug-in. The daemon keeps them across the
// end of a plug-in, so that the instrument's next plug-in takes its lock over (a crash and
// restart change nothing for the holder or anyone else). A lock is forgotten when its
// holder leaves the hub, when its instrument goes, and once it has run out.

#include "ReceivedCommand.h"
#include "SenderDirectory.h"

#include "QuenraDevice/HandedLock.h"
#include "QuenraDevice/SteadyClock.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

class DeviceLocks
{
public:
    using Clock = std::chrono::steady_clock;

    // The longest a lock lasts after its holder's last command: what every plug-in clamps
    // its own time-out to. The plug-in that takes a lock over applies its own.
    static constexpr double kLongestLockSeconds = 30.0;
    // Lock and Unlock commands of one user whose answer is awaited, at most: past it, that
    // user's oldest is forgotten, never another user's.
    static constexpr std::size_t kMostAwaitedPerUser = 256;
    // Whose each sender is. Unset (or a sender it does not know): each sender process is a user
    // of its own.
    void setSenders(std::shared_ptr<const SenderDirectory> senders) { mSenders = std::move(senders); }

    // `command` was handed to the plug-in of the instrument at `path`.
    void commandDelivered(const std::string& path, const qndd::ReceivedCommand& command,
                          Clock::time_point now = QuenraDevice::SteadyClock::Real().now());
    // A response whose receipt key is `key` went over the hub.
    void responseSeen(const std::string& key, int code);
    // The process left the hub: the locks it held end.
    void holderLeft(const std::string& processIdentifier);
    // The instrument at `path` went (or every plug-in was stopped for a sleep).
    void forget(const std::string& path);
    void forgetAll();
    // The lock on the instrument at `path` that has not run out, if any, as the next
    // plug-in takes it over.
    std::optional<QuenraDevice::HandedLock>
    lockOn(const std::string& path, Clock::time_point now = QuenraDevice::SteadyClock::Real().now());

private:
    struct Lock
    {
        std::string holder;        // the holder's process identifier
        std::string holderName;    // its program, as its receipt names it
        Clock::time_point renewed; // its last command handed to the plug-in
    };
    struct Awaited
    {
        std::string path;
        bool lock; // a Lock; otherwise an Unlock
        std::string sender;
        std::string senderName;
        Clock::time_point delivered;
        std::string user; // see userKey
    };

    bool runOut(const Lock& lock, Clock::time_point now) const;
    template <class Which> void dropAwaited(Which which);
    std::string userKey(const std::string& sender) const;
    void eraseAwaited(std::map<std::string, Awaited>::iterator it);

    std::map<std::string, Lock> mLocks;      // by hardware path
    std::map<std::string, Awaited> mAwaited; // by receipt key
    std::map<std::string, std::size_t> mAwaitedPerUser;
    std::shared_ptr<const SenderDirectory> mSenders;
};
