/*
 * Checks that PowerNotificationWatcher passes events from a FakePowerEvents it owns to a plain
 * callback with a context pointer, turning WillSleep and HasPoweredOn into kEnteringSuspend and
 * kResumingFromSuspend. It also checks that sleep is allowed only after the callback returns. The
 * Recorder reads the fake's allowSleep count inside the callback to prove that order.
 */
#include "qndd/PowerNotificationWatcher.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct Recorder
{
    std::vector<PowerNotificationEvent> events;
    QuenraDevice::FakePowerEvents* power = nullptr;
    // -1 means the callback never ran; 0 means sleep was not yet allowed while it ran.
    int allowedBeforeCallbackEnded = -1;
    static void callback(PowerNotificationEvent event, void* context)
    {
        auto* self = static_cast<Recorder*>(context);
        self->events.push_back(event);
        self->allowedBeforeCallbackEnded = self->power->allowSleepCount();
    }
};
} // namespace

TEST(PowerNotificationWatcher, SleepIsAllowedOnlyAfterTheCallback)
{
    auto power = std::make_unique<QuenraDevice::FakePowerEvents>();
    Recorder recorder;
    recorder.power = power.get();
    // The raw pointer is kept before the move, since power is empty afterwards.
    QuenraDevice::FakePowerEvents* fake = power.get();
    PowerNotificationWatcher watcher(std::move(power), &Recorder::callback, &recorder);

    // Before StartWatching nothing is delivered.
    EXPECT_FALSE(fake->inject(QuenraDevice::PowerEvent::WillSleep));
    EXPECT_TRUE(watcher.StartWatching(5));
    EXPECT_FALSE(watcher.StartWatching(5));

    EXPECT_TRUE(fake->inject(QuenraDevice::PowerEvent::WillSleep));
    EXPECT_EQ(recorder.allowedBeforeCallbackEnded, 0);
    EXPECT_EQ(fake->allowSleepCount(), 1);
    EXPECT_TRUE(fake->inject(QuenraDevice::PowerEvent::HasPoweredOn));
    // Waking does not call allowSleep, so the count stays at the one from the sleep.
    EXPECT_EQ(fake->allowSleepCount(), 1);
    EXPECT_EQ(recorder.events, (std::vector<PowerNotificationEvent>{kEnteringSuspend, kResumingFromSuspend}));

    EXPECT_TRUE(watcher.StopWatching());
    EXPECT_FALSE(watcher.StopWatching());
    EXPECT_FALSE(fake->isWatching());
}
