#pragma once

// "Send and wait for my ticket": a command sent from the test process to a device by
// name, and the response to that command (matched by the command's receipt), while the
// main loop keeps running.

#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNDeviceTypes.h"
#include "QuenraDevice/QNString.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QuenraDevice::Testing {

struct Reply
{
    bool received = false;
    int code = 0;
    std::string message;
    long dataLength = 0;             // -1 when the response carries no data
    QNTypeRef decodedData = nullptr; // the data decoded by the coder, owned by the reply
    long measurements = 0;           // measurements in the response's set

    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply(Reply&& other) noexcept { *this = std::move(other); }
    Reply& operator=(Reply&& other) noexcept;
    ~Reply();
};

using Arguments = std::vector<std::pair<std::string, std::string>>;

// The command `name` for the device named `device` (any device when empty) at `path`
// (any when empty), with text `arguments` and `data` as its blob when given; the caller
// releases it.
QNDeviceCommandRef CreateCommand(const std::string& device, const std::string& name,
                                 const Arguments& arguments = {}, const std::string& path = {},
                                 const std::vector<std::uint8_t>* data = nullptr);

// The text of `string`; empty for none. The framework's StringText under the tests' name.
inline std::string Text(QNStringRef string)
{
    return StringText(string);
}

// Sends `name` with `arguments` to the device named `device` (at `path`, when given) and
// waits up to `seconds` for its response; `received` is false when none came.
Reply Send(const std::string& device, const std::string& name, const Arguments& arguments = {},
           double seconds = 5.0, const std::string& path = {});

} // namespace QuenraDevice::Testing
