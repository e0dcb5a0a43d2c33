#include "NFAppDelegate.h"

#include "qnd/common/SdBus.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace QuenraNotifier {

namespace {

using qnd::SdBus;
using qnd::SdBusMessage;
using qnd::SdBusSlot;

struct Outcome
{
    bool answered = false;
    std::string error; // empty: the server took the notice
};

int replied(sd_bus_message* reply, void* context, sd_bus_error* /*error*/)
{
    Outcome& outcome = *static_cast<Outcome*>(context);
    outcome.answered = true;
    if (sd_bus_message_is_method_error(reply, nullptr)) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        outcome.error = std::string(error && error->name ? error->name : "error") + ": " +
                        (error && error->message ? error->message : "no text");
    }
    return 0;
}

int appendRequest(sd_bus_message* call, const NotificationRequest& request)
{
    int result =
        sd_bus_message_append(call, "susss", request.appName.c_str(), request.replacesId,
                              request.appIcon.c_str(), request.summary.c_str(), request.body.c_str());
    if (result >= 0)
        result = sd_bus_message_open_container(call, 'a', "s");
    for (const std::string& action : request.actions) {
        if (result >= 0)
            result = sd_bus_message_append(call, "s", action.c_str());
    }
    if (result >= 0)
        result = sd_bus_message_close_container(call);
    if (result >= 0)
        result = sd_bus_message_append(call, "a{sv}i", 0, request.expireTimeout);
    return result;
}

// A line for the log. The daemon's children write into its standard error: the journal
// under systemd, a file or a pipe for a test, but a person's terminal when qndd runs in
// one, where a notice that could not be shown is no news: the system log gets it there.
void Say(const std::string& line)
{
    if (::isatty(STDERR_FILENO) == 0) {
        std::fprintf(stderr, "%s\n", line.c_str());
        return;
    }
    ::openlog("qnd-notifier", LOG_PID, LOG_USER);
    ::syslog(LOG_INFO, "%s", line.c_str());
    ::closelog();
}

} // namespace

int NFAppDelegate::applicationDidFinishLaunching(const std::vector<std::string>& arguments)
{
    Say("Number of passed arguments " + std::to_string(arguments.size()));
    return sendNotification(ComposeNotificationRequest(arguments));
}

int NFAppDelegate::sendNotification(const NotificationRequest& request)
{
    const auto fail = [](const std::string& why) {
        Say("[NFAppDelegate] - notice not shown: " + why);
        return 1;
    };

    // The user's bus: DBUS_SESSION_BUS_ADDRESS, else the runtime folder's bus socket.
    sd_bus* opened = nullptr;
    int result = sd_bus_open_user(&opened);
    SdBus bus(opened);
    if (result < 0)
        return fail(std::string("no session bus (") + std::strerror(-result) + ")");

    sd_bus_message* created = nullptr;
    result = sd_bus_message_new_method_call(bus.get(), &created, "org.freedesktop.Notifications",
                                            "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                            "Notify");
    SdBusMessage call(created);
    if (result >= 0)
        result = appendRequest(call.get(), request);
    if (result < 0)
        return fail(std::string("cannot compose the call (") + std::strerror(-result) + ")");

    // Asynchronous all the way, so that neither a silent bus nor a silent server can
    // keep the notifier past its deadline.
    const auto remaining = [this] {
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
            mDeadline - std::chrono::steady_clock::now());
        return left.count() > 0 ? static_cast<uint64_t>(left.count()) : 0;
    };
    Outcome outcome;
    sd_bus_slot* pending = nullptr;
    result = sd_bus_call_async(bus.get(), &pending, call.get(), replied, &outcome, remaining() + 1);
    SdBusSlot slot(pending);
    if (result < 0)
        return fail(std::string("cannot reach the session bus (") + std::strerror(-result) + ")");

    while (!outcome.answered) {
        result = sd_bus_process(bus.get(), nullptr);
        if (result < 0)
            return fail(std::string("the session bus failed (") + std::strerror(-result) + ")");
        if (result > 0)
            continue;
        const uint64_t left = remaining();
        if (left == 0)
            return fail("no answer from the notification server in time");
        result = sd_bus_wait(bus.get(), left);
        if (result < 0 && result != -EINTR)
            return fail(std::string("the session bus failed (") + std::strerror(-result) + ")");
    }
    if (!outcome.error.empty())
        return fail(outcome.error);
    return 0;
}

} // namespace QuenraNotifier
