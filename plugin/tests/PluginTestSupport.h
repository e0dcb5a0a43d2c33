#pragma once

// What the plug-in tests share: a private folder and settings, a private hub, a client
// that watches the example device's status posts, and commands sent from this process or
// from another one (the qnd tool), all while the main loop keeps running.

#include "QnddTestSupport.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace PluginTestSupport {

using QuenraDevice::RunLoop;

inline std::string MakeFolder()
{
    char folder[] = "/tmp/qnd-plugin-test-XXXXXX";
    return mkdtemp(folder) ? folder : "";
}

// Runs the main loop until `done` answers true or `seconds` pass.
inline bool RunUntil(const std::function<bool()>& done, double seconds = 10.0)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        RunLoop::Main().runFor(0.02, true);
    }
    return true;
}

struct Reply
{
    bool received = false;
    int code = 0;
    std::string message;
    long dataLength = 0;
    QNTypeRef decodedData = nullptr; // the data decoded by the coder, owned by the reply
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    Reply(Reply&& other) noexcept { *this = std::move(other); }
    Reply& operator=(Reply&& other) noexcept
    {
        std::swap(received, other.received);
        std::swap(code, other.code);
        std::swap(message, other.message);
        std::swap(dataLength, other.dataLength);
        std::swap(decodedData, other.decodedData);
        std::swap(measurements, other.measurements);
        return *this;
    }
    ~Reply() { QNRelease(decodedData); }
    long measurements = 0;
};

inline QNStringRef Str(const std::string& text)
{
    return QNStringCreateWithCString(text.c_str());
}

// Sends `name` to `device` from this process and waits for the response.
inline Reply Send(const std::string& device, const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& arguments = {},
                  double seconds = 5.0)
{
    QNStringRef commandName = Str(name);
    QNDeviceCommandRef command = QNDeviceCommandCreate(commandName);
    QNRelease(commandName);
    QNStringRef deviceName = Str(device);
    QNDeviceCommandSetDeviceName(command, deviceName);
    QNRelease(deviceName);
    for (const auto& [key, value] : arguments) {
        QNStringRef k = Str(key);
        QNStringRef v = Str(value);
        QNDeviceCommandSetArgument(command, k, v);
        QNRelease(k);
        QNRelease(v);
    }
    Reply reply;
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, seconds);
    QNRelease(command);
    if (response) {
        reply.received = true;
        reply.code = QNDeviceCommandResponseGetCode(response);
        QNStringRef message = QNDeviceCommandResponseGetMessage(response);
        reply.message = message ? QNStringGetCString(message) : "";
        QNDataRef data = QNDeviceCommandResponseGetData(response);
        reply.dataLength = data ? static_cast<long>(QNDataGetLength(data)) : -1;
        reply.decodedData = data ? QNCoderCopyDecodedRootObjectWithData(data) : nullptr;
        QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(response);
        reply.measurements = set ? QNMeasurementSetGetCount(set) : 0;
        QNRelease(response);
    }
    return reply;
}

// Runs the qnd tool in another process ("send DEVICE COMMAND KEY=VALUE..."), keeping the
// main loop running meanwhile; answers its output.
inline std::string RunTool(const std::vector<std::string>& arguments, double seconds = 10.0)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return "";
    std::vector<std::string> all = {"qnd"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& argument : all)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        execv(QND_TOOL_PATH, argv.data());
        _exit(127);
    }
    close(pipeFds[1]);
    fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string output;
    bool ended = false;
    RunUntil(
        [&] {
            char buffer[4096];
            ssize_t n;
            while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            if (!ended)
                ended = waitpid(pid, nullptr, WNOHANG) == pid;
            return ended && n == 0;
        },
        seconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    close(pipeFds[0]);
    return output;
}

// The code line of the qnd tool's answer; -99999 when there is none.
inline int ToolCode(const std::string& output)
{
    const auto at = output.find("code: ");
    return at == std::string::npos ? -99999 : std::atoi(output.c_str() + at + 6);
}

// Counts the status posts of one device and keeps the attributes of the last.
class StatusWatch
{
public:
    explicit StatusWatch(const std::string& device) : mName(QNConstStringCreateWithCString(device.c_str()))
    {
        QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, mName, _callback);
    }
    ~StatusWatch()
    {
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, mName);
    }
    StatusWatch(const StatusWatch&) = delete;
    StatusWatch& operator=(const StatusWatch&) = delete;

    int count = 0;
    bool available = false;
    std::string lockHolder;
    std::map<std::string, std::string> attributes;

    std::string attribute(const std::string& key) const
    {
        auto found = attributes.find(key);
        return found == attributes.end() ? "" : found->second;
    }

private:
    static void _callback(void* context, QNDeviceRef device, int event)
    {
        if (event != kQNDeviceEventStatus)
            return;
        auto* self = static_cast<StatusWatch*>(context);
        ++self->count;
        self->available = QNDeviceGetAvailable(device);
        QNStringRef holder = QNDeviceGetLockHolder(device);
        self->lockHolder = holder ? QNStringGetCString(holder) : "";
        for (const char* key :
             {"AutoCalibratesOnButtonPress", "DisplayName", "_sid_", "DevicePath", "DeviceProcessPID",
              "DeviceLogName", "PollCount", "ConnectCount", "Colour", "DisconnectCount"}) {
            QNStringRef value =
                QNDeviceGetAttributeForKeyAsString(device, QNConstStringCreateWithCString(key));
            self->attributes[key] = value ? QNStringGetCString(value) : "";
        }
    }

    QNStringRef mName;
};

} // namespace PluginTestSupport
