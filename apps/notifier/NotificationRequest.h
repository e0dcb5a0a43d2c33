#pragma once

// What one connect or disconnect notice asks of the desktop's notification server:
// the arguments of one org.freedesktop.Notifications.Notify call.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace QuenraNotifier {

struct NotificationRequest
{
    std::string appName;
    uint32_t replacesId = 0;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    int32_t expireTimeout = -1; // the server's own default
};

// The most body text a notice carries, in bytes.
constexpr size_t kMaxNoticeBodyBytes = 1024;

// The notice for the process arguments `arguments` (argument 0 is the program path):
// summary = argument 1, body = arguments 2 and 3 on two lines, as the daemon hands
// them over ("Quenra Device Service", the hardware name, "Device Connected" or
// "Device Disconnected"). Missing arguments take the fixed texts "Quenra Device
// Services" and "Device connection status changed". Every text is made valid UTF-8;
// the body's markup characters are escaped, since the hardware name comes from the
// device and servers may read markup, and the body is cut to kMaxNoticeBodyBytes
// without splitting a character or an escape.
NotificationRequest ComposeNotificationRequest(const std::vector<std::string>& arguments);

} // namespace QuenraNotifier
