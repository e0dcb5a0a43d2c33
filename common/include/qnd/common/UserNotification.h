#pragma once

// One alert to the logged-in user, answered with a button. Desktop sessions show it as
// a notification with two actions; the answer is the default button's, the alternate
// button's, or no answer at all when the user lets it go by.

#include <memory>
#include <string>
#include <vector>

// What an alert shows.
struct UserAlert
{
    std::string defaultButtonTitle;
    std::string alternateButtonTitle;
    std::string title;
    std::string message;
    std::string iconPath;         // empty: none
    std::string localizationPath; // empty: none
};

// Where alerts are shown.
class UserAlertPresenter
{
public:
    enum class Answer
    {
        DefaultButton,
        AlternateButton,
        NoAnswer, // dismissed, timed out, or nowhere to show it
    };

    virtual ~UserAlertPresenter() = default;
    // Shows `alert` and waits for the answer at most `timeoutSeconds`.
    virtual Answer present(const UserAlert& alert, double timeoutSeconds) = 0;
};

// Desktop notifications (org.freedesktop.Notifications) on the session bus of the
// calling process; `busAddress` empty: the session bus DBUS_SESSION_BUS_ADDRESS names.
class DesktopNotificationPresenter : public UserAlertPresenter
{
public:
    explicit DesktopNotificationPresenter(std::string busAddress = std::string());
    Answer present(const UserAlert& alert, double timeoutSeconds) override;

private:
    std::string mBusAddress;
};

// For tests: records every alert and answers what it was told.
class FakeUserAlertPresenter : public UserAlertPresenter
{
public:
    explicit FakeUserAlertPresenter(Answer answer = Answer::DefaultButton) : mAnswer(answer) {}
    Answer present(const UserAlert& alert, double timeoutSeconds) override
    {
        mAlerts.push_back(alert);
        mTimeouts.push_back(timeoutSeconds);
        return mAnswer;
    }
    void setAnswer(Answer answer) { mAnswer = answer; }
    const std::vector<UserAlert>& alerts() const { return mAlerts; }
    const std::vector<double>& timeouts() const { return mTimeouts; }

private:
    Answer mAnswer;
    std::vector<UserAlert> mAlerts;
    std::vector<double> mTimeouts;
};

class UserNotification
{
public:
    static constexpr double kTimeoutSeconds = 120.0;

    // `presenter` null: desktop notifications on the session bus.
    explicit UserNotification(std::shared_ptr<UserAlertPresenter> presenter = nullptr);
    ~UserNotification();

    void setDefaultButtonTitle(std::string title) { mAlert.defaultButtonTitle = std::move(title); }
    void setAlternateButtonTitle(std::string title) { mAlert.alternateButtonTitle = std::move(title); }
    void setTitle(std::string title) { mAlert.title = std::move(title); }
    void setIconPath(std::string path) { mAlert.iconPath = std::move(path); }
    void setMessage(std::string message) { mAlert.message = std::move(message); }
    void setLocalizationPath(std::string path) { mAlert.localizationPath = std::move(path); }

    const UserAlert& alert() const { return mAlert; }

    // Shows the alert and waits up to 120 seconds: true when the default button was pressed.
    bool run();

private:
    UserAlert mAlert;
    std::shared_ptr<UserAlertPresenter> mPresenter;
};
