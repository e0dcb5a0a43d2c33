#pragma once

// The one lock of the TW_ interface, taken by every exported function: the
// interface's statics (handle table, results, answer buffers, last error) are
// shared, and the kl450 plug-in calls from its run loop and, during a
// calibration, from the device-message thread. Recursive, because interface
// functions call one another.

#include <mutex>
#include <utility>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class InterfaceLock
{
public:
    InterfaceLock();
    ~InterfaceLock();
    InterfaceLock(const InterfaceLock&) = delete;
    InterfaceLock& operator=(const InterfaceLock&) = delete;

    // Runs `work` with every level of the lock this thread holds released:
    // for work that waits for the message thread, whose handler may be
    // waiting for the interface.
    template <typename Work> static auto Released(Work&& work)
    {
        Release released;
        return std::forward<Work>(work)();
    }

private:
    class Release
    {
    public:
        Release();
        ~Release();
        Release(const Release&) = delete;
        Release& operator=(const Release&) = delete;

    private:
        int mDepth;
    };

    static std::recursive_mutex& Mutex();
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
