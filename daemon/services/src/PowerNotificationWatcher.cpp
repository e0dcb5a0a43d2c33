/*
 * Turns system power events into calls of a C-style callback, with a resume or suspend code and
 * the caller's context. The events come from logind by default, or from any PowerEvents source
 * that is injected. StartWatching registers a lambda that goes through the static trampoline to
 * systemPowerHandler. Before a sleep the callback runs first, and only then is the sleep allowed.
 */
#include "qndd/PowerNotificationWatcher.h"

#include <QuenraDevice/QNLog.h>

PowerNotificationWatcher::PowerNotificationWatcher(QuenraDevice::RunLoop& loop, Callback callback,
                                                   const void* context)
    : PowerNotificationWatcher(std::make_unique<QuenraDevice::LogindPowerEvents>(loop), callback, context)
{
}

// The context is passed back unchanged with every callback; it is kept as void* because that is
// the type handed to the callback.
PowerNotificationWatcher::PowerNotificationWatcher(std::unique_ptr<QuenraDevice::PowerEvents> events,
                                                   Callback callback, const void* context)
    : mEvents(std::move(events)), mCallback(callback), mContext(const_cast<void*>(context))
{
}

PowerNotificationWatcher::~PowerNotificationWatcher()
{
    StopWatching();
}

bool PowerNotificationWatcher::StartWatching(long)
{
    if (mWatching || !mEvents)
        return false;
    // The lambda captures this, so events must stop before the watcher is destroyed, which the
    // destructor sees to. If the source refuses, mWatching stays false and a later call may try
    // again.
    if (!mEvents->startWatching([this](QuenraDevice::PowerEvent event) { _systemPowerHandler(this, event); }))
        return false;
    mWatching = true;
    return true;
}

bool PowerNotificationWatcher::StopWatching()
{
    // Returns false when not watching, so the destructor's call after an explicit stop does
    // nothing.
    if (!mWatching)
        return false;
    mEvents->stopWatching();
    mWatching = false;
    return true;
}

void PowerNotificationWatcher::_systemPowerHandler(void* reference, QuenraDevice::PowerEvent event)
{
    static_cast<PowerNotificationWatcher*>(reference)->systemPowerHandler(event);
}

void PowerNotificationWatcher::systemPowerHandler(QuenraDevice::PowerEvent event)
{
    switch (event) {
    case QuenraDevice::PowerEvent::HasPoweredOn:
        if (mCallback)
            mCallback(kResumingFromSuspend, mContext);
        break;
    case QuenraDevice::PowerEvent::WillSleep:
        // The sleep waits for the callback's suspend work, then goes on.
        if (mCallback)
            mCallback(kEnteringSuspend, mContext);
        mEvents->allowSleep();
        break;
    }
}
