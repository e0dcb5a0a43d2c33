// qnd list and qnd watch: what the service has, and the posts this client sees.

#include "Qnd.h"

#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

#include <signal.h>

#include <memory>

namespace qnd {

namespace {

struct Watcher
{
    bool lost = false;    // the hub dropped this connection: what came meanwhile is missing
    bool stopped = false; // SIGINT or SIGTERM: the user is done watching

    static void Command(void*, QNDeviceCommandRef command)
    {
        // Every client's center polls for the instruments' statuses as it starts: its own
        // bookkeeping, answered by the statuses that are shown.
        if (QuenraDevice::StringText(QNDeviceCommandGetCommandName(command)) == "poll")
            return;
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
    static void Message(void*, QNStringRef name, QNStringRef text, const char* sender, bool fromHub)
    {
        // The hub tells a connection what it left out for it in a message of this name, from the
        // daemon's own process; anyone may post one by that name, so any other is shown with
        // its sender.
        constexpr const char* kHubNotice = "hub";
        const std::string device = QuenraDevice::StringText(name);
        // The markers a center sends round the hub to itself while it waits for readiness.
        for (const char* marker : {"__records__", "__ready__"})
            if (device.rfind(marker, 0) == 0)
                return;
        if (device == kHubNotice && !fromHub)
            std::printf("message for %s from %s, not from the hub: %s\n", device.c_str(), sender,
                        QuenraDevice::StringText(text).c_str());
        else
            std::printf("message for %s: %s\n", device.c_str(), QuenraDevice::StringText(text).c_str());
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
    // The center connects again by itself and the watch goes on, but what the hub relayed
    // meanwhile never comes: said at once, and in the exit status.
    static void HubLost(void* context)
    {
        static_cast<Watcher*>(context)->lost = true;
        std::fflush(stdout);
        std::fprintf(stderr, "qnd: the hub dropped this connection (or stopped): posts may be missing until "
                             "it is back; qndd's log says why\n");
    }
};

} // namespace

int List(double seconds)
{
    Instruments instruments;
    const double start = QuenraDevice::GetSeconds();
    if (!QNDeviceCenterWaitUntilReady(Instruments::Center(), std::max(seconds, 0.0) + kHubSeconds)) {
        SayNoHub(nullptr, QuenraDevice::GetSeconds() - start);
        return kExitNoHub;
    }
    // Without -w: the readiness wait heard every instrument the service has, or, from a service
    // that does not say how many there are, whatever comes in a second.
    constexpr double kCollectSeconds = 1.0;
    // The service's own list names an instrument whose plug-in has not answered (busy, or
    // stopped): it is listed as such, not waited for.
    const std::optional<std::vector<Served>> served = ServedInstruments();
    const bool whole = QNDeviceCenterKnowsEveryInstrument(Instruments::Center()) || served;
    if (seconds >= 0 || !whole) {
        Instruments::Poll();
        RunUntil(seconds >= 0 ? seconds : kCollectSeconds, [] { return false; });
    }
    std::vector<Served> silent;
    for (const Served& instrument : served.value_or(std::vector<Served>()))
        if (instruments.devices.count(instrument.path) == 0)
            silent.push_back(instrument);
    if (instruments.devices.empty() && silent.empty())
        std::printf("no devices\n");
    for (auto& entry : instruments.devices)
        PrintDevice(entry.second);
    for (const Served& instrument : silent)
        std::printf(instrument.restarting
                        ? "%s\n  path: %s\n  restarting: its plug-in ended and is being started again\n"
                        : "%s\n  path: %s\n  not answering: its plug-in has posted no status\n",
                    instrument.names.front().c_str(), instrument.path.c_str());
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
    const double start = QuenraDevice::GetSeconds();
    if (!QNDeviceCenterWaitUntilReady(center, kHubSeconds)) {
        SayNoHub(nullptr, QuenraDevice::GetSeconds() - start);
        return kExitNoHub;
    }
    // After the wait, whose own messages are not the user's.
    QNDeviceCenterRegisterMessageSenderObserver(center, &watcher, nullptr, &Watcher::Message);
    QNDeviceCenterRegisterHubLostObserver(center, &watcher, &Watcher::HubLost);
    // Stopped by the user (main blocked these signals), the watch still ends with its status.
    std::vector<std::shared_ptr<QuenraDevice::RunLoopSource>> signals;
    for (const int number : {SIGINT, SIGTERM})
        signals.push_back(QuenraDevice::RunLoop::Main().addSignalSource(number, [](int) {
            watcher.stopped = true;
            QuenraDevice::RunLoop::Main().stop();
        }));
    RunUntil(seconds > 0 ? seconds : 1e9, [] { return watcher.stopped; });
    if (watcher.lost)
        return kExitWent;
    return kExitDone;
}

} // namespace qnd
