#include "NotificationRequest.h"

#include <utf8.h>

#include <iterator>

namespace QuenraNotifier {

namespace {

const char* const kAppName = "Quenra Device Services";
const char* const kFixedSubtitle = "Device connection status changed";

// D-Bus refuses a string that is not UTF-8, so a bad byte would lose the whole notice.
std::string validUtf8(const std::string& text)
{
    if (utf8::is_valid(text.begin(), text.end()))
        return text;
    std::string repaired;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(repaired));
    return repaired;
}

// `text` with its markup characters escaped, cut to at most `budget` bytes between
// whole characters and escapes.
std::string escapedWithin(const std::string& text, size_t budget)
{
    std::string escaped;
    auto it = text.begin();
    while (it != text.end()) {
        const auto start = it;
        utf8::unchecked::next(it); // the text is valid UTF-8
        std::string piece(start, it);
        if (piece == "&")
            piece = "&amp;";
        else if (piece == "<")
            piece = "&lt;";
        else if (piece == ">")
            piece = "&gt;";
        if (escaped.size() + piece.size() > budget)
            break;
        escaped += piece;
    }
    return escaped;
}

} // namespace

NotificationRequest ComposeNotificationRequest(const std::vector<std::string>& arguments)
{
    const auto argument = [&arguments](size_t index) -> const std::string* {
        return index < arguments.size() ? &arguments[index] : nullptr;
    };
    NotificationRequest request;
    request.appName = kAppName;
    request.summary = argument(1) ? validUtf8(*argument(1)) : std::string(kAppName);

    // The status line is what tells connect from disconnect: a long name is cut first.
    const std::string status = escapedWithin(
        argument(3) ? validUtf8(*argument(3)) : std::string(kFixedSubtitle), kMaxNoticeBodyBytes);
    request.body = status;
    if (argument(2) && !argument(2)->empty() && status.size() + 1 < kMaxNoticeBodyBytes) {
        const std::string name =
            escapedWithin(validUtf8(*argument(2)), kMaxNoticeBodyBytes - status.size() - 1);
        request.body = name + "\n" + status;
    }
    return request;
}

} // namespace QuenraNotifier
