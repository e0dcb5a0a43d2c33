/*
 * Shows a UserAlert as a desktop notification over D-Bus and waits for the user's answer. The
 * presenter subscribes to the ActionInvoked and NotificationClosed signals, sends Notify, then
 * pumps the bus until a signal for its notification id arrives or the time runs out. The callbacks
 * share one stack Outcome with that loop. UserNotification holds the alert text and a presenter,
 * and its run reports whether the default button was chosen.
 */
#include "qnd/common/UserNotification.h"

#include "qnd/common/SdBus.h"

#include <QuenraDevice/QNLog.h>

#include <chrono>
#include <cstdint>

namespace {

// Action keys sent with Notify and matched again in onActionInvoked; the button titles are only
// labels.
constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr const char* kDefaultAction = "default";
constexpr const char* kAlternateAction = "alternate";

using qnd::SdBus;
using qnd::SdBusMessage;
using qnd::SdBusSlot;

SdBus openBus(const std::string& address)
{
    sd_bus* bus = nullptr;
    // An empty address means the current user's session bus.
    if (address.empty()) {
        if (sd_bus_open_user(&bus) < 0)
            return nullptr;
        return SdBus(bus);
    }
    SdBus owned;
    qnd::OpenSdBusAt(address, owned);
    return owned;
}

// What the notification's signals said, filled by the match callbacks.
struct Outcome
{
    // Set from the Notify reply; signals naming any other id are ignored.
    std::uint32_t id = 0;
    bool done = false;
    UserAlertPresenter::Answer answer = UserAlertPresenter::Answer::NoAnswer;
};

int onActionInvoked(sd_bus_message* message, void* data, sd_bus_error*)
{
    auto* outcome = static_cast<Outcome*>(data);
    std::uint32_t id = 0;
    const char* action = nullptr;
    if (sd_bus_message_read(message, "us", &id, &action) < 0 || id != outcome->id || !action)
        return 0;
    // Any action key other than the default one counts as the alternate button.
    outcome->answer = std::string(action) == kDefaultAction ? UserAlertPresenter::Answer::DefaultButton
                                                            : UserAlertPresenter::Answer::AlternateButton;
    outcome->done = true;
    return 0;
}

int onClosed(sd_bus_message* message, void* data, sd_bus_error*)
{
    auto* outcome = static_cast<Outcome*>(data);
    std::uint32_t id = 0;
    std::uint32_t reason = 0;
    if (sd_bus_message_read(message, "uu", &id, &reason) < 0 || id != outcome->id)
        return 0;
    // An action arrives before the close it causes; a close alone is no answer.
    outcome->done = true;
    return 0;
}

} // namespace

DesktopNotificationPresenter::DesktopNotificationPresenter(std::string busAddress)
    : mBusAddress(std::move(busAddress))
{
}

UserAlertPresenter::Answer DesktopNotificationPresenter::present(const UserAlert& alert,
                                                                 double timeoutSeconds)
{
    SdBus bus = openBus(mBusAddress);
    if (!bus) {
        QNLogInfo("[UserNotification] - no session bus, the alert is not shown\n");
        return Answer::NoAnswer;
    }
    Outcome outcome;
    // Subscribed before the notification exists, so that a quick answer is not missed. The
    // slots go before the bus (declared after it).
    sd_bus_slot* rawAction = nullptr;
    const int actionMatched = sd_bus_match_signal(bus.get(), &rawAction, kService, kPath, kInterface,
                                                  "ActionInvoked", onActionInvoked, &outcome);
    SdBusSlot actionSlot(rawAction);
    sd_bus_slot* rawClosed = nullptr;
    if (actionMatched < 0 || sd_bus_match_signal(bus.get(), &rawClosed, kService, kPath, kInterface,
                                                 "NotificationClosed", onClosed, &outcome) < 0)
        return Answer::NoAnswer;
    SdBusSlot closedSlot(rawClosed);

    sd_bus_message* rawCall = nullptr;
    int result = sd_bus_message_new_method_call(bus.get(), &rawCall, kService, kPath, kInterface, "Notify");
    SdBusMessage call(rawCall);
    const std::string icon = alert.iconPath.empty() ? std::string() : "file://" + alert.iconPath;
    // Notify's expire timeout is in milliseconds: 30.5 seconds becomes 30500.
    const auto timeoutMs = static_cast<std::int32_t>(timeoutSeconds * 1000);
    if (result >= 0)
        result = sd_bus_message_append(call.get(), "susss", "qndd", 0u, icon.c_str(), alert.title.c_str(),
                                       alert.message.c_str());
    if (result >= 0)
        result = sd_bus_message_append(call.get(), "as", 4, kDefaultAction, alert.defaultButtonTitle.c_str(),
                                       kAlternateAction, alert.alternateButtonTitle.c_str());
    if (result >= 0)
        result = sd_bus_message_append(call.get(), "a{sv}", 1, "urgency", "y", static_cast<std::uint8_t>(1));
    if (result >= 0)
        result = sd_bus_message_append(call.get(), "i", timeoutMs);
    sd_bus_message* rawReply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (result >= 0)
        result = sd_bus_call(bus.get(), call.get(), 5 * 1000000ULL, &error, &rawReply);
    SdBusMessage reply(rawReply);
    if (result >= 0)
        result = sd_bus_message_read(reply.get(), "u", &outcome.id);
    // error.message is set only when the server replied with an error; a failure while building
    // the message leaves it null.
    if (result < 0) {
        QNLogInfo("[UserNotification] - the alert could not be shown: %s\n",
                  error.message ? error.message : "no notification service");
        sd_bus_error_free(&error);
        return Answer::NoAnswer;
    }

    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(timeoutSeconds));
    while (!outcome.done) {
        // A positive result means a message was handled, so more may be queued and the loop
        // retries before waiting.
        const int processed = sd_bus_process(bus.get(), nullptr);
        if (processed < 0)
            break;
        if (processed > 0)
            continue;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        // Sleeps until the bus has traffic or the remaining time, in microseconds, runs out: 2.5
        // seconds left waits 2500000.
        if (sd_bus_wait(bus.get(), static_cast<std::uint64_t>(left)) < 0)
            break;
    }
    // Still NoAnswer after a timeout, a bus failure or a close without an action.
    return outcome.answer;
}

UserNotification::UserNotification(std::shared_ptr<UserAlertPresenter> presenter)
    : mPresenter(std::move(presenter))
{
    mAlert.defaultButtonTitle = "OK";
    mAlert.alternateButtonTitle = "Cancel";
    mAlert.title = "Title";
    mAlert.message = "Message";
    // A null presenter falls back to the desktop notification one.
    if (!mPresenter)
        mPresenter = std::make_shared<DesktopNotificationPresenter>();
}

UserNotification::~UserNotification() = default;

bool UserNotification::run()
{
    // Only the default button counts as acceptance; the alternate button, a close or a timeout all
    // give false.
    return mPresenter->present(mAlert, kTimeoutSeconds) == UserAlertPresenter::Answer::DefaultButton;
}
