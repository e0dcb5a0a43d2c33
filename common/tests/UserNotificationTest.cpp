#include "qnd/common/UserNotification.h"
#include "qnd/common/PowerNotificationWatcher.h"

#include <gtest/gtest.h>

#include <vector>

TEST(UserNotification, DefaultsAndAnswers)
{
    auto presenter = std::make_shared<FakeUserAlertPresenter>();
    UserNotification notification(presenter);
    EXPECT_EQ(notification.alert().defaultButtonTitle, "OK");
    EXPECT_EQ(notification.alert().alternateButtonTitle, "Cancel");
    EXPECT_EQ(notification.alert().title, "Title");
    EXPECT_EQ(notification.alert().message, "Message");
    EXPECT_TRUE(notification.alert().iconPath.empty());
    EXPECT_TRUE(notification.alert().localizationPath.empty());

    notification.setTitle("Instrument");
    notification.setMessage("Plugged in");
    EXPECT_TRUE(notification.run());
    ASSERT_EQ(presenter->alerts().size(), 1u);
    EXPECT_EQ(presenter->alerts()[0].title, "Instrument");
    EXPECT_EQ(presenter->timeouts()[0], 120.0);

    for (auto answer : {UserAlertPresenter::Answer::AlternateButton, UserAlertPresenter::Answer::NoAnswer}) {
        presenter->setAnswer(answer);
        EXPECT_FALSE(notification.run());
    }
}

TEST(UserNotification, NoBusMeansNoAnswer)
{
    // An address nobody listens on: the alert cannot be shown, which is no default answer.
    auto presenter = std::make_shared<DesktopNotificationPresenter>("unix:path=/nonexistent/qnd-test-bus");
    UserNotification notification(presenter);
    EXPECT_FALSE(notification.run());
}

namespace {
struct Recorder
{
    std::vector<PowerNotificationEvent> events;
    QuenraDevice::FakePowerEvents* power = nullptr;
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
    QuenraDevice::FakePowerEvents* fake = power.get();
    PowerNotificationWatcher watcher(std::move(power), &Recorder::callback, &recorder);

    EXPECT_FALSE(fake->inject(QuenraDevice::PowerEvent::WillSleep));
    EXPECT_TRUE(watcher.StartWatching(5));
    EXPECT_FALSE(watcher.StartWatching(5));

    EXPECT_TRUE(fake->inject(QuenraDevice::PowerEvent::WillSleep));
    EXPECT_EQ(recorder.allowedBeforeCallbackEnded, 0);
    EXPECT_EQ(fake->allowSleepCount(), 1);
    EXPECT_TRUE(fake->inject(QuenraDevice::PowerEvent::HasPoweredOn));
    EXPECT_EQ(fake->allowSleepCount(), 1);
    EXPECT_EQ(recorder.events, (std::vector<PowerNotificationEvent>{kEnteringSuspend, kResumingFromSuspend}));

    EXPECT_TRUE(watcher.StopWatching());
    EXPECT_FALSE(watcher.StopWatching());
    EXPECT_FALSE(fake->isWatching());
}
