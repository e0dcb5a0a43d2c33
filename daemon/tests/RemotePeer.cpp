// A hub client for the tests of clients on other hosts: run in another network namespace,
// it reaches the hub at QND_HUB_HOST. It prints "ready IDENTIFIER" once the hub relays to
// it, then reads one request a line from its standard input and answers each with one line:
//
//   list NAME SECONDS        asks everyone for their status ("poll"); "listed PATH" once a
//                            status of NAME arrived, else "missing NAME"
//   send NAME PATH COMMAND   "response COMMAND CODE" once answered, else "no response COMMAND"
//   status NAME              posts a status of a device NAME (only the daemon and plug-ins may);
//                            "posted"
//   message NAME TEXT        posts a message; "posted"
//   forge PID NAME           on a connection of its own, announces process PID with the
//                            identifier "PID-forged" as a plug-in, then posts a message NAME
//                            "forged" whose sender is "PID-forged", a status of NAME, and a
//                            message NAME "genuine" under the identifier the hub answered;
//                            "forged IDENTIFIER" (the answered one)
//
// It ends when its standard input closes.
//
//   remote_peer early NAME PATH COMMAND [KEY=VALUE...]
//                            sends COMMAND (with those arguments) at once, before its center
//                            has reached the hub, prints what "send" prints and ends
//   remote_peer records      once ready, prints "records whole" when the readiness wait heard
//                            every instrument the service said there is ("records partial"
//                            otherwise), then "record PATH" for each device record it holds,
//                            and ends; "no hub PROBLEM" (where it tried) when it cannot reach it
//   remote_peer burst NAME PATH COMMAND COUNT GO
//                            once ready (prints "ready"), waits for the file GO to exist, sends
//                            COUNT commands at once, waits up to 120 s for their answers, prints
//                            "answered A of COUNT, N answers" (N counts every answer) and ends

#include "QuenraDevice/Testing/RawClient.h"

#include "../../framework/src/PostCoder.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace QuenraDevice;

void Line(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string Text(QNStringRef string)
{
    const char* text = string ? QNStringGetCString(string) : nullptr;
    return text ? text : "";
}

template <class Done> bool RunUntil(double seconds, Done done)
{
    const double deadline = GetSeconds() + seconds;
    while (!done()) {
        const double left = deadline - GetSeconds();
        if (left <= 0)
            return false;
        RunLoop::Main().runFor(std::min(left, 0.02), true);
    }
    return true;
}

HeldString Make(const std::string& text)
{
    return HeldString::Adopt(QNStringCreateWithCString(text.c_str()));
}

void List(const std::string& name, double seconds)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    HeldString key = Make(name);
    HeldString pollName = Make("poll");
    Held<QNDeviceCommandRef> poll = Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(pollName.get()));
    __QNDeviceCenterSendCommand(center, poll.get());
    QNDeviceRef found = nullptr;
    RunUntil(seconds, [&] { return (found = QNDeviceCenterGetDeviceByName(center, key.get())) != nullptr; });
    Line(found ? "listed " + Text(QNDeviceGetPath(found)) : "missing " + name);
}

void Send(const std::string& name, const std::string& path, const std::string& command,
          const std::vector<std::string>& arguments = {})
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    HeldString commandName = Make(command);
    Held<QNDeviceCommandRef> sent = Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(commandName.get()));
    HeldString device = Make(name);
    HeldString devicePath = Make(path);
    QNDeviceCommandSetDeviceName(sent.get(), device.get());
    QNDeviceCommandSetDevicePath(sent.get(), devicePath.get());
    for (const std::string& argument : arguments) {
        const std::size_t equals = argument.find('=');
        HeldString key = Make(argument.substr(0, equals));
        HeldString value = Make(equals == std::string::npos ? std::string() : argument.substr(equals + 1));
        QNDeviceCommandSetArgument(sent.get(), key.get(), value.get());
    }
    QNDeviceCommandResponseRef response = QNDeviceCenterCopyResponseToCommand(center, sent.get(), 20);
    if (!response) {
        Line("no response " + command);
        return;
    }
    Line("response " + command + " " + std::to_string(QNDeviceCommandResponseGetCode(response)));
    QNRelease(response);
}

void Burst(const std::string& name, const std::string& path, const std::string& command, int count,
           const std::string& go)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    struct Answers
    {
        std::map<std::string, int> byTicket;
        int all = 0;
        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            auto* self = static_cast<Answers*>(context);
            auto it =
                self->byTicket.find(OrEmpty(QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response))));
            if (it == self->byTicket.end())
                return;
            ++it->second;
            ++self->all;
        }
        static std::string OrEmpty(const char* text) { return text ? text : ""; }
    } answers;
    QNDeviceCenterRegisterResponseObserver(center, &answers, nullptr, &Answers::Response);
    RunUntil(120, [&] { return ::access(go.c_str(), F_OK) == 0; });
    HeldString commandName = Make(command);
    HeldString device = Make(name);
    HeldString devicePath = Make(path);
    for (int i = 0; i < count; ++i) {
        Held<QNDeviceCommandRef> sent =
            Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(commandName.get()));
        QNDeviceCommandSetDeviceName(sent.get(), device.get());
        QNDeviceCommandSetDevicePath(sent.get(), devicePath.get());
        __QNDeviceCenterSendCommand(center, sent.get());
        answers.byTicket[Answers::OrEmpty(QNReceiptGetTicket(QNDeviceCommandGetReceipt(sent.get())))] = 0;
    }
    const auto answered = [&] {
        return std::count_if(answers.byTicket.begin(), answers.byTicket.end(),
                             [](const auto& entry) { return entry.second > 0; });
    };
    RunUntil(120, [&] { return answered() == count; });
    QNDeviceCenterUnregisterResponseObserver(center, &answers, nullptr);
    Line("answered " + std::to_string(answered()) + " of " + std::to_string(count) + ", " +
         std::to_string(answers.all) + " answers");
}

void PrintRecords()
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    Line(QNDeviceCenterKnowsEveryInstrument(center) ? "records whole" : "records partial");
    QNArrayRef devices = QNDeviceCenterCopyDevices(center);
    for (long i = 0; i < QNArrayGetCount(devices); ++i)
        Line("record " + Text(QNDeviceGetPath(static_cast<QNDeviceRef>(QNArrayGetValueAtIndex(devices, i)))));
    QNRelease(devices);
}

std::string Payload(const Post& post)
{
    HeldData bytes = EncodePost(post);
    return std::string(reinterpret_cast<const char*>(QNDataGetBytes(bytes.get())),
                       QNDataGetLength(bytes.get()));
}

Post Message(const std::string& sender, const std::string& name, const std::string& text)
{
    Post post;
    post.kind = kPostMessage;
    post.sender = sender;
    post.name = Make(name);
    post.text = Make(text);
    return post;
}

void Forge(int pid, const std::string& name)
{
    const Settings& settings = Settings::Get();
    RawClient raw(settings.hubPort(), settings.hubHost().c_str());
    const std::string claimed = std::to_string(pid) + "-forged";
    raw.sendAck(2, claimed, "/sys/fake/" + name, 3, pid);
    std::unique_ptr<Protocol> answer = raw.receive(20);
    qnd::protocol::Acknowledgement record;
    if (!answer || answer->GetType() != Protocol::kProtocolTypeAck ||
        qnd::protocol::ParseAcknowledgement(answer->GetData(), answer->GetDataLength(), record) !=
            qnd::protocol::AcknowledgementError::None) {
        Line("unanswered");
        return;
    }
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                   Payload(Message(claimed, name, "forged")));
    Post status;
    status.kind = kPostStatus;
    status.sender = record.processIdentifier;
    status.device = Held<QNDeviceRef>::Adopt(QNDeviceCreate());
    HeldString device = Make(name);
    QNDeviceSetName(status.device.get(), device.get());
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, Payload(status));
    const std::string genuine = Payload(Message(record.processIdentifier, name, "genuine"));
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, genuine);
    // Everything it sent is relayed (or dropped) once its last post comes back to it.
    for (std::unique_ptr<Protocol> packet; (packet = raw.receive(20));)
        if (std::string(reinterpret_cast<const char*>(packet->GetData()), packet->GetDataLength()) == genuine)
            break;
    Line("forged " + record.processIdentifier);
}

void Handle(const std::string& request)
{
    std::istringstream words(request);
    std::string verb, name;
    words >> verb >> name;
    if (verb == "list") {
        double seconds = 10;
        words >> seconds;
        List(name, seconds);
    } else if (verb == "send") {
        std::string path, command;
        words >> path >> command;
        Send(name, path, command);
    } else if (verb == "status") {
        Held<QNDeviceRef> device = Held<QNDeviceRef>::Adopt(QNDeviceCreate());
        HeldString deviceName = Make(name);
        QNDeviceSetName(device.get(), deviceName.get());
        QNDevicePostStatus(device.get());
        QNDeviceCenterRunLoopOnce(QNDeviceCenterGetDistributedCenter());
        Line("posted");
    } else if (verb == "message") {
        std::string text;
        words >> text;
        HeldString deviceName = Make(name);
        HeldString body = Make(text);
        QNDeviceCenterPostSimpleMessage(QNDeviceCenterGetDistributedCenter(), deviceName.get(), body.get());
        QNDeviceCenterRunLoopOnce(QNDeviceCenterGetDistributedCenter());
        Line("posted");
    } else if (verb == "forge") {
        std::string what;
        words >> what;
        Forge(std::atoi(name.c_str()), what);
    } else {
        Line("unknown " + request);
    }
}

} // namespace

int main(int argc, char** argv)
{
    QUENRA_DEVICE_APP_NAME = "remote_peer";
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    if (argc >= 5 && std::string(argv[1]) == "early") {
        Send(argv[2], argv[3], argv[4], std::vector<std::string>(argv + 5, argv + argc));
        return 0;
    }
    // Long past any of the tests' waits: a hub nobody can reach must be told at once.
    if (!QNDeviceCenterWaitUntilReady(center, 120)) {
        const Held<QNStringRef> problem(QNDeviceCenterCopyHubProblem(center));
        Line("no hub " + Text(problem.get()));
        return 1;
    }
    if (argc == 2 && std::string(argv[1]) == "records") {
        PrintRecords();
        return 0;
    }
    Line(std::string("ready ") + QNDeviceCenterGetProcessIdentifier(center));
    if (argc == 7 && std::string(argv[1]) == "burst") {
        Burst(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
        return 0;
    }
    ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    std::string pending;
    for (;;) {
        char buffer[512];
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got == 0)
            return 0;
        if (got > 0)
            pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string request = pending.substr(0, end);
            pending.erase(0, end + 1);
            Handle(request);
        }
        RunLoop::Main().runFor(0.02, true);
    }
}
