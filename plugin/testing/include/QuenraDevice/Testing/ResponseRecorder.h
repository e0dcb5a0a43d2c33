#pragma once

// Records every response posted for one device, in the order they reach the test process
// (a device class's own responses: "BeginMeasure", a worker's report, ...).

#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNDeviceTypes.h"

#include <string>
#include <vector>

namespace QuenraDevice::Testing {

class ResponseRecorder
{
public:
    struct Entry
    {
        std::string command;
        int code = 0;
        std::string message;
        long measurements = 0;
    };

    explicit ResponseRecorder(const std::string& device);
    ~ResponseRecorder();
    ResponseRecorder(const ResponseRecorder&) = delete;
    ResponseRecorder& operator=(const ResponseRecorder&) = delete;

    std::vector<Entry> entries;
    // The number of recorded responses to the command named `command`.
    int countOf(const std::string& command) const;

private:
    static void _callback(void* context, QNDeviceCommandResponseRef response);

    QNStringRef mName;
};

} // namespace QuenraDevice::Testing
