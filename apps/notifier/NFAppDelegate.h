#pragma once

// The notifier's one piece of work: the daemon starts it for every connect and
// disconnect notice; it asks the desktop's notification server on the user's session
// bus to show one notice and ends when the server answers, or at its deadline.

#include "NotificationRequest.h"

#include <chrono>
#include <string>
#include <vector>

namespace QuenraNotifier {

class NFAppDelegate
{
public:
    // How long after launch the notifier ends at the latest, shown or not.
    static constexpr std::chrono::milliseconds kLifetime{2000};

    explicit NFAppDelegate(std::chrono::steady_clock::time_point launch) : mDeadline(launch + kLifetime) {}

    // Logs the argument count, sends the notice and waits for the server's answer.
    // Answers the exit code: 0 when the server took the notice, 1 otherwise (one line
    // on standard error says why).
    int applicationDidFinishLaunching(const std::vector<std::string>& arguments);

private:
    int sendNotification(const NotificationRequest& request);

    std::chrono::steady_clock::time_point mDeadline;
};

} // namespace QuenraNotifier
