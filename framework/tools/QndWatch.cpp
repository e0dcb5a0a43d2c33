// qnd list and qnd watch: what the service has, and the posts this client sees.

#include "Qnd.h"

#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

namespace qnd {

namespace {

struct Watcher
{
    bool lost = false; // the hub dropped this connection: what came meanwhile is missing

    static void Command(void*, QNDeviceCommandRef command)
    {
        QNReceiptRef receipt = QNDeviceCommandGetReceipt(command);
        std::printf("command %s for %s from %s (%s): %s\n",
                    QuenraDevice::StringText(QNDeviceCommandGetCommandName(command)).c_str(),
                    QuenraDevice::StringText(QNDeviceCommandGetDeviceName(command)).c_str(),
                    QNReceiptGetSource(receipt) ? QNReceiptGetSource(receipt) : "",
                    QNReceiptGetProcessIdentifier(receipt),
                    Text(QNDeviceCommandGetArgumentDictionary(command)).c_str());
        std::fflush(stdout);
    }
    static void Device(void*, QNDeviceRef device, int event)
    {
        const char* what = event == kQNDeviceEventStatus  ? "status"
                           : event == kQNDeviceEventClose ? "close"
                                                          : "message";
        if (event != kQNDeviceEventMessage) {
            std::printf("%s ", what);
            PrintDevice(device);
            std::fflush(stdout);
        }
    }
    static void Message(void*, QNStringRef name, QNStringRef text)
    {
        std::printf("message for %s: %s\n", QuenraDevice::StringText(name).c_str(),
                    QuenraDevice::StringText(text).c_str());
        std::fflush(stdout);
    }
    static void Response(void*, QNDeviceCommandResponseRef response)
    {
        std::printf("response to %s of %s\n",
                    QuenraDevice::StringText(QNDeviceCommandResponseGetCommandName(response)).c_str(),
                    QuenraDevice::StringText(QNDeviceCommandResponseGetDeviceName(response)).c_str());
        PrintResponse(response);
        std::fflush(stdout);
    }
    static void HubLost(void* context)
    {
        static_cast<Watcher*>(context)->lost = true;
        QuenraDevice::RunLoop::Main().stop();
    }
};

} // namespace

int List(double seconds)
{
    Instruments instruments;
    if (!QNDeviceCenterWaitUntilReady(Instruments::Center(), seconds + kHubSeconds)) {
        std::fprintf(stderr, "qnd: no hub to talk to\n");
        return kExitNoHub;
    }
    Instruments::Poll();
    RunUntil(seconds, [] { return false; });
    if (instruments.devices.empty())
        std::printf("no devices\n");
    for (auto& entry : instruments.devices)
        PrintDevice(entry.second);
    return kExitDone;
}

int Watch(double seconds)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    // Its observers stay until the process ends.
    static Watcher watcher;
    // Watching from the start: the statuses that answer this process's first poll come while
    // it waits for the hub.
    QNDeviceCenterRegisterCommandObserver(center, &watcher, nullptr, &Watcher::Command, 1);
    QNDeviceCenterRegisterDeviceObserver(center, &watcher, nullptr, &Watcher::Device);
    QNDeviceCenterRegisterResponseObserver(center, &watcher, nullptr, &Watcher::Response);
    if (!QNDeviceCenterWaitUntilReady(center, kHubSeconds)) {
        std::fprintf(stderr, "qnd: no hub to talk to\n");
        return kExitNoHub;
    }
    // After the wait, whose own messages are not the user's.
    QNDeviceCenterRegisterMessageObserver(center, &watcher, nullptr, &Watcher::Message);
    // The center connects again by itself, but what the hub relayed meanwhile never comes:
    // a watch that goes on would show a gap as if nothing had happened.
    QNDeviceCenterRegisterHubLostObserver(center, &watcher, &Watcher::HubLost);
    RunUntil(seconds > 0 ? seconds : 1e9, [&] { return watcher.lost; });
    if (watcher.lost) {
        std::fflush(stdout);
        std::fprintf(stderr, "qnd: the hub dropped this connection (or stopped): posts may be missing; "
                             "qndd's log says why\n");
        return kExitWent;
    }
    return kExitDone;
}

} // namespace qnd
