#pragma once

// The system's sleep and wake, told to one callback on the daemon's main loop. Before
// the system sleeps the callback runs to its end, and only then is the sleep allowed:
// whatever it let go of is let go of before the machine goes down.

#include "QuenraDevice/PowerEvents.h"

#include <memory>

enum PowerNotificationEvent
{
    kEnteringSuspend = 1,
    kResumingFromSuspend = 2,
};

class PowerNotificationWatcher
{
public:
    using Callback = void (*)(PowerNotificationEvent event, void* context);

    // Events come from logind, delivered on `loop`.
    PowerNotificationWatcher(QuenraDevice::RunLoop& loop, Callback callback, const void* context);
    // Events come from `events` (tests give a fake).
    PowerNotificationWatcher(std::unique_ptr<QuenraDevice::PowerEvents> events, Callback callback,
                             const void* context);
    virtual ~PowerNotificationWatcher();

    // Both answer whether they changed anything. The argument is not used.
    bool StartWatching(long unused);
    bool StopWatching();
    bool isWatching() const { return mWatching; }

    static void _systemPowerHandler(void* reference, QuenraDevice::PowerEvent event);
    void systemPowerHandler(QuenraDevice::PowerEvent event);

    PowerNotificationWatcher(const PowerNotificationWatcher&) = delete;
    PowerNotificationWatcher& operator=(const PowerNotificationWatcher&) = delete;

private:
    std::unique_ptr<QuenraDevice::PowerEvents> mEvents;
    Callback mCallback;
    void* mContext;
    bool mWatching = false;
};
