#pragma once

// Records the status posts of one device as they reach the test process: how many came,
// and the record's state and attributes in the last. Given a path, only that instrument's
// posts count (another instrument of the same name posts under it too).

#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNDeviceTypes.h"

#include <map>
#include <string>
#include <vector>

namespace QuenraDevice::Testing {

class StatusRecorder
{
public:
    explicit StatusRecorder(const std::string& device, const std::string& path = {});
    ~StatusRecorder();
    StatusRecorder(const StatusRecorder&) = delete;
    StatusRecorder& operator=(const StatusRecorder&) = delete;

    int count = 0;
    bool available = false;
    int calibrationStatus = 0;
    std::string mode;
    std::string serialNumber;
    std::string lockHolder;
    std::vector<std::string> modes;
    // Every attribute of the last post, as text (numbers in their shortest form).
    std::map<std::string, std::string> attributes;

    std::string attribute(const std::string& key) const;

private:
    static void _callback(void* context, QNDeviceRef device, int event);
    void callback(QNDeviceRef device);

    QNStringRef mName;
    std::string mPath;
};

} // namespace QuenraDevice::Testing
