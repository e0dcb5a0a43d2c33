/*
 * Runs UserNotification against a fake presenter that records each alert and timeout and returns a
 * chosen answer. Also runs it against a desktop presenter that cannot reach its bus.
 */
#include "qnd/common/UserNotification.h"

#include <gtest/gtest.h>

#include <vector>

TEST(UserNotification, DefaultsAndAnswers)
{
    auto presenter = std::make_shared<FakeUserAlertPresenter>();
    UserNotification notification(presenter);
    // These defaults hold before any setter is called.
    EXPECT_EQ(notification.alert().defaultButtonTitle, "OK");
    EXPECT_EQ(notification.alert().alternateButtonTitle, "Cancel");
    EXPECT_EQ(notification.alert().title, "Title");
    EXPECT_EQ(notification.alert().message, "Message");
    EXPECT_TRUE(notification.alert().iconPath.empty());
    EXPECT_TRUE(notification.alert().localizationPath.empty());

    notification.setTitle("Instrument");
    notification.setMessage("Plugged in");
    // With the fake's initial answer, run reports true. The alert is shown with a 120 s timeout.
    EXPECT_TRUE(notification.run());
    ASSERT_EQ(presenter->alerts().size(), 1u);
    EXPECT_EQ(presenter->alerts()[0].title, "Instrument");
    EXPECT_EQ(presenter->timeouts()[0], 120.0);

    // Only the default button counts as agreement. The alternate button and no answer both make
    // run return false.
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
    // The presenter cannot reach the bus, so run returns false rather than treating the failure as
    // agreement.
    EXPECT_FALSE(notification.run());
}
