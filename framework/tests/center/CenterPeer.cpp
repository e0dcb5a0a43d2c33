// A scripted process with a distributed center, for the multi-process tests and the
// benchmark. It prints "ready <process identifier>" once the hub relays to it, then one
// line per thing its center delivers; it ends when its standard input closes.
//
//   center_peer device NAME [PATH]
//                               a device process (server of PATH, "/sys/fake/NAME" without one): prints
//                               "command CMD RECEIPT-IDENTIFIER" for commands to NAME and answers
//                               each ("Silent" excepted) with code 0 and one measurement (a
//                               chart, "Rows" of them, one a row, cancelled with -1023 after its
//                               argument "CancelAfter" rows, silent after "SilentAfter" rows);
//                               "PostStatus" posts a status with the attribute Counter = its
//                               argument "Counter", "PostClose" posts the close; "poll" to
//                               every device posts the status
//   center_peer ask NAME CMD    sends CMD to NAME once ready; prints "response CMD CODE TICKET-MATCH"
//                               for each response its center delivers
//   center_peer ask-early NAME CMD
//                               sends CMD to NAME at start, before its center reached the hub,
//                               and never waits for it; prints "sent" then what "ask" prints
//   center_peer once NAME       posts one status of NAME from another thread, runs the loop once
//                               and ends at once (_exit), as a device process does when it dies
//   center_peer post-exit NAME once|exit
//                               posts one status of NAME as its device server at start, without
//                               waiting for the hub, then ends at once: "once" through
//                               QNDeviceCenterRunLoopOnce and _exit, "exit" by returning from main
//   center_peer post-exit-many PREFIX COUNT AT-ONCE
//                               COUNT processes forked from this one (no center of its own), at
//                               most AT-ONCE at a time, each a post-exit of PREFIX<i>, "once" and
//                               "exit" in turn; prints "ended FAILED" (children that did not end
//                               with 0). Forking spares each the start of a new program, which
//                               under the sanitizers costs far more than what is tested.
//   center_peer devices         once ready, prints "device NAME PATH" for each record of its
//                               center's device list, then "listed COUNT"
//   center_peer watch           prints "status NAME COUNTER", "close NAME" and
//                               "response CMD IDENTIFIER" for everything delivered

#include "QuenraDevice/Testing/CenterTestSupport.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

std::string Text(QNTypeRef value)
{
    QNStringRef string = QNDynamicCast(value, QNStringRef);
    return string ? QNStringGetCString(string) : "-";
}

const char* OrDash(const char* text)
{
    return text && *text ? text : "-";
}

void Line(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Peer
{
    std::string device;
    std::string command;
    std::string ticket;
    QNDeviceRef record = nullptr;

    static void Command(void* context, QNDeviceCommandRef command)
    {
        auto* peer = static_cast<Peer*>(context);
        const std::string name = Text(QNDeviceCommandGetCommandName(command));
        Line("command " + name + " " +
             OrDash(QNReceiptGetProcessIdentifier(QNDeviceCommandGetReceipt(command))));
        if (name == "PostStatus") {
            QNDeviceSetAttributeForKey(
                peer->record, QNConstStringCreateWithCString("Counter"),
                QNDeviceCommandGetArgument(command, QNConstStringCreateWithCString("Counter")));
            QNDevicePostStatus(peer->record);
        } else if (name == "PostClose") {
            QNDevicePostClose(peer->record);
        }
        if (name == "Silent")
            return;
        // A chart is answered a row at a time; "CancelAfter" rows in, it is cancelled, and
        // "SilentAfter" rows in, it answers no more.
        const int parts = std::max(1, QNDeviceCommandGetResponseCount(command));
        const auto rowsArgument = [&](const char* key) {
            QNTypeRef value = QNDeviceCommandGetArgument(command, QNConstStringCreateWithCString(key));
            return value ? std::atoi(Text(value).c_str()) : parts;
        };
        const int cancelled = rowsArgument("CancelAfter");
        const int answered = std::min({parts, cancelled, rowsArgument("SilentAfter")});
        for (int part = 0; part < answered; ++part)
            Answer(command, 0, "done " + name);
        if (cancelled < parts && answered == cancelled)
            Answer(command, -1023, "Measure Cancelled");
    }

    // A success carries one measurement.
    static void Answer(QNDeviceCommandRef command, int code, const std::string& said)
    {
        QNDeviceCommandResponseRef response = QNDeviceCommandResponseCreate(command);
        QNDeviceCommandResponseSetCode(response, code);
        QNStringRef message = QNStringCreateWithCString(said.c_str());
        QNDeviceCommandResponseSetMessage(response, message);
        QNRelease(message);
        if (code != 0) {
            QNDeviceCommandResponsePost(response);
            QNRelease(response);
            return;
        }
        QNMeasurementSetRef set = QNMeasurementSetCreate();
        QNMeasurementRef measurement = QNMeasurementCreate();
        QNMeasurementColorRef color = QNMeasurementColorCreate();
        QNMeasurementColorSetColorSpace(color, QNConstStringCreateWithCString("Lab"));
        QNArrayRef values = QNArrayCreate();
        for (double value : {50.25, -1.5, 3.0}) {
            QNStringRef text = QNStringCreateWithDouble(value);
            QNArrayAppendValue(values, text);
            QNRelease(text);
        }
        QNMeasurementColorSetValues(color, values);
        QNMeasurementAddColor(measurement, color);
        QNMeasurementSetAddMeasurement(set, measurement);
        QNDeviceCommandResponseSetMeasurementSet(response, set);
        QNRelease(values);
        QNRelease(color);
        QNRelease(measurement);
        QNRelease(set);
        QNDeviceCommandResponsePost(response);
        QNRelease(response);
    }

    // A status request to every device ("poll" without a device name).
    static void Poll(void* context, QNDeviceCommandRef command)
    {
        if (!QNDeviceCommandGetDeviceName(command) && Text(QNDeviceCommandGetCommandName(command)) == "poll")
            QNDevicePostStatus(static_cast<Peer*>(context)->record);
    }

    static void Response(void* context, QNDeviceCommandResponseRef response)
    {
        auto* peer = static_cast<Peer*>(context);
        QNReceiptRef receipt = QNDeviceCommandResponseGetReceipt(response);
        const char* ticket = QNReceiptGetTicket(receipt);
        Line("response " + Text(QNDeviceCommandResponseGetCommandName(response)) + " " +
             std::to_string(QNDeviceCommandResponseGetCode(response)) + " " +
             (ticket && peer->ticket == ticket ? "mine" : OrDash(QNReceiptGetProcessIdentifier(receipt))));
    }

    static void Device(void*, QNDeviceRef device, int event)
    {
        if (event == kQNDeviceEventStatus) {
            QNStringRef counter =
                QNDeviceGetAttributeForKeyAsString(device, QNConstStringCreateWithCString("Counter"));
            Line("status " + Text(QNDeviceGetName(device)) + " " + Text(counter));
        } else if (event == kQNDeviceEventClose) {
            Line("close " + Text(QNDeviceGetName(device)));
        }
    }
};

// Sends CMD to the device NAME; answers the command's ticket.
std::string Ask(QNDeviceCenterRef center, const std::string& deviceName, const std::string& name)
{
    QNDeviceCommandRef command = QNDeviceCommandCreate(QNConstStringCreateWithCString(name.c_str()));
    QNStringRef device = QNStringCreateWithCString(deviceName.c_str());
    QNDeviceCommandSetDeviceName(command, device);
    QNRelease(device);
    __QNDeviceCenterSendCommand(center, command);
    std::string ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
    QNRelease(command);
    return ticket;
}

// Runs the main loop until the test closes standard input.
void RunUntilInputCloses(QNDeviceCenterRef center)
{
    auto input = QuenraDevice::RunLoop::Main().addDescriptorSource(0, true, false, [](bool, bool) {
        char byte;
        if (::read(0, &byte, 1) <= 0)
            QuenraDevice::RunLoop::Main().stop();
    });
    QNDeviceCenterRunLoop(center);
}

// Posts one status of `name` as its device server, without waiting for the hub, and
// ends: at once through the loop's turn and _exit, or by returning (from main).
int PostThenEnd(const std::string& name, bool once)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    const std::string path = "/sys/fake/" + name;
    QNDeviceCenterRegisterSourceNameAsServer(center, QNConstStringCreateWithCString(path.c_str()));
    QNDeviceRef record = QNDeviceCreate();
    QNStringRef text = QNStringCreateWithCString(name.c_str());
    QNDeviceSetName(record, text);
    QNRelease(text);
    QNDevicePostStatus(record);
    QNRelease(record);
    if (once) {
        QNDeviceCenterRunLoopOnce(center);
        ::_exit(0);
    }
    return 0;
}

// Set in the children of post-exit-many: their leak check at exit would be most of the
// test's cost, and the single post-exit peers keep it.
bool gSkipLeakCheckAtExit = false;

// The parent of post-exit-many; answers -1 in each child, which then posts as `name`.
int ForkPosters(const std::string& prefix, int count, int atOnce, std::string& name, bool& once)
{
    int failed = 0;
    int running = 0;
    const auto reapOne = [&] {
        int status = 0;
        if (::wait(&status) > 0) {
            --running;
            failed += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
        }
    };
    for (int i = 0; i < count; ++i) {
        while (running >= atOnce)
            reapOne();
        const pid_t pid = ::fork();
        if (pid == 0) {
            name = prefix + std::to_string(i);
            once = i % 2 == 0;
            gSkipLeakCheckAtExit = true;
            return -1;
        }
        if (pid < 0) {
            ++failed;
            continue;
        }
        ++running;
    }
    while (running > 0)
        reapOne();
    Line("ended " + std::to_string(failed));
    return failed == 0 ? 0 : 1;
}

} // namespace

// Asked by the leak checker of sanitized builds before it runs at exit.
extern "C" int __lsan_is_turned_off()
{
    return gSkipLeakCheckAtExit ? 1 : 0;
}

int main(int argc, char** argv)
{
    QUENRA_DEVICE_APP_NAME = "center_peer";
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "post-exit-many" && argc == 5) {
        std::string name;
        bool once = false;
        const int ended =
            ForkPosters(argv[2], std::atoi(argv[3]), std::max(1, std::atoi(argv[4])), name, once);
        return ended >= 0 ? ended : PostThenEnd(name, once);
    }
    Peer peer;
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    if (mode == "device" && (argc == 3 || argc == 4)) {
        peer.device = argv[2];
        QNStringRef name = QNStringCreateWithCString(argv[2]);
        QNStringRef path =
            QNStringCreateWithCString(argc == 4 ? argv[3] : ("/sys/fake/" + peer.device).c_str());
        peer.record = QNDeviceCreate();
        QNDeviceSetName(peer.record, name);
        QNDeviceSetPath(peer.record, path);
        QNDeviceSetAvailable(peer.record, true);
        QNDeviceSetConnected(peer.record, true);
        QNDeviceCenterRegisterSourceNameAsServer(center, path);
        QNDeviceCenterRegisterCommandObserver(center, &peer, name, &Peer::Command, 1);
        QNDeviceCenterRegisterCommandObserver(center, &peer, nullptr, &Peer::Poll, 1);
        QNRelease(name);
        QNRelease(path);
    } else if ((mode == "ask" || mode == "ask-early") && argc == 4) {
        peer.device = argv[2];
        peer.command = argv[3];
        QNDeviceCenterRegisterResponseObserver(center, &peer, nullptr, &Peer::Response);
    } else if (mode == "once" && argc == 3) {
        peer.device = argv[2];
    } else if (mode == "post-exit" && argc == 4) {
        return PostThenEnd(argv[2], std::strcmp(argv[3], "once") == 0);
    } else if (mode == "devices" && argc == 2) {
        // Nothing registered: the list is the center's own doing.
    } else if (mode == "watch" && argc == 2) {
        QNDeviceCenterRegisterDeviceObserver(center, &peer, nullptr, &Peer::Device);
        QNDeviceCenterRegisterResponseObserver(center, &peer, nullptr, &Peer::Response);
    } else {
        std::fprintf(
            stderr,
            "usage: center_peer device NAME [PATH] | devices | ask[-early] NAME CMD | once NAME | post-exit "
            "NAME once|exit | post-exit-many PREFIX COUNT AT-ONCE | watch\n");
        return 64;
    }
    if (mode == "ask-early") {
        peer.ticket = Ask(center, peer.device, peer.command);
        Line("sent");
        RunUntilInputCloses(center);
        return 0;
    }
    if (!CenterTest::WaitUntilCenterReady())
        return 69;
    Line(std::string("ready ") + QNDeviceCenterGetProcessIdentifier(center));

    if (mode == "once") {
        QNDeviceRef record = QNDeviceCreate();
        QNStringRef name = QNStringCreateWithCString(peer.device.c_str());
        QNDeviceSetName(record, name);
        QNRelease(name);
        QNDeviceCenterRegisterSourceNameAsServer(center, QNConstStringCreateWithCString("/sys/fake/once"));
        std::thread([record] { QNDevicePostStatus(record); }).join();
        QNDeviceCenterRunLoopOnce(center);
        ::_exit(0);
    }
    if (mode == "ask")
        peer.ticket = Ask(center, peer.device, peer.command);
    if (mode == "devices") {
        QNArrayRef devices = QNDeviceCenterCopyDevices(center);
        for (long i = 0; i < QNArrayGetCount(devices); ++i) {
            auto device = static_cast<QNDeviceRef>(QNArrayGetValueAtIndex(devices, i));
            Line("device " + Text(QNDeviceGetName(device)) + " " + Text(QNDeviceGetPath(device)));
        }
        Line("listed " + std::to_string(QNArrayGetCount(devices)));
        QNRelease(devices);
    }
    RunUntilInputCloses(center);
    QNRelease(peer.record);
    return 0;
}
