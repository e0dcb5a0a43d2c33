// The distributed center against a real qndd, with peer processes: routing of commands,
// responses, statuses and closes, forwarding, reconnection, and refusal of forged posts.

#include "../../src/PostCoder.h"
#include "QuenraDevice/Testing/CenterTestSupport.h"
#include "QuenraDevice/Testing/HandPlist.h"
#include "QuenraDevice/Testing/LoopbackListener.h"
#include "QuenraDevice/Testing/QnddTestSupport.h"
#include "QuenraDevice/Testing/RawClient.h"
#include "QuenraDevice/Testing/RunProgram.h"
#include "QuenraDevice/Testing/TestFolder.h"

#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNReceipt.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

using CenterTest::PeerProcess;
using CenterTest::RunUntil;
using QuenraDevice::Testing::CommandWithArguments;
using QuenraDevice::Testing::HandPlist;
using namespace QuenraDevice;

namespace {

QNStringRef K(const char* text)
{
    return QNConstStringCreateWithCString(text);
}

std::string IdentifierOf(const std::string& readyLine)
{
    return readyLine.substr(std::string("ready ").size());
}

// What the test process's own center delivers.
struct Recorder
{
    std::vector<std::string> commands;  // "NAME RECEIPT-IDENTIFIER"
    std::vector<std::string> responses; // "COMMAND CODE MESSAGE"
    std::vector<Held<QNDeviceCommandRef>> received;

    static void Command(void* context, QNDeviceCommandRef command)
    {
        auto* self = static_cast<Recorder*>(context);
        const char* identifier = QNReceiptGetProcessIdentifier(QNDeviceCommandGetReceipt(command));
        self->commands.push_back(TextOf(QNDeviceCommandGetCommandName(command)) + " " +
                                 (identifier ? identifier : "-"));
        self->received.push_back(Held<QNDeviceCommandRef>::Retain(command));
    }
    static void Response(void* context, QNDeviceCommandResponseRef response)
    {
        static_cast<Recorder*>(context)->responses.push_back(
            TextOf(QNDeviceCommandResponseGetCommandName(response)) + " " +
            std::to_string(QNDeviceCommandResponseGetCode(response)) + " " +
            TextOf(QNDeviceCommandResponseGetMessage(response)));
    }
};

// A recorder's response observer, unregistered however the test ends.
class ObserverScope
{
public:
    ObserverScope(QNDeviceCenterRef center, Recorder& recorder) : mCenter(center), mRecorder(recorder)
    {
        QNDeviceCenterRegisterResponseObserver(mCenter, &mRecorder, nullptr, &Recorder::Response);
    }
    ~ObserverScope() { QNDeviceCenterUnregisterResponseObserver(mCenter, &mRecorder, nullptr); }
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;

private:
    QNDeviceCenterRef mCenter;
    Recorder& mRecorder;
};

void Send(const char* device, const char* name)
{
    QNDeviceCommandRef command = QNDeviceCommandCreate(K(name));
    QNDeviceCommandSetDeviceName(command, K(device));
    __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), command);
    QNRelease(command);
}

std::vector<std::string> PeerArgs(std::vector<std::string> args)
{
    args.insert(args.begin(), CENTER_PEER_PATH);
    return args;
}

class CenterWithHub : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mHub.ready()) << mHub.process().log();
        mCenter = QNDeviceCenterGetDistributedCenter();
        ASSERT_TRUE(CenterTest::WaitUntilCenterReady());
    }

    QnddTestSupport::TestHub mHub;
    QNDeviceCenterRef mCenter = nullptr;
};

} // namespace

TEST_F(CenterWithHub, CommandReachesItsDeviceAndTheResponseOnlyItsSender)
{
    PeerProcess alpha(PeerArgs({"device", "Alpha"}));
    PeerProcess beta(PeerArgs({"device", "Beta"}));
    ASSERT_FALSE(alpha.waitFor("ready").empty());
    ASSERT_FALSE(beta.waitFor("ready").empty());

    Recorder recorder;
    QNDeviceCenterRegisterResponseObserver(mCenter, &recorder, nullptr, &Recorder::Response);
    Send("Alpha", "Measure");
    const std::string own = QNDeviceCenterGetProcessIdentifier(mCenter);
    EXPECT_EQ(alpha.waitFor("command"), "command Measure " + own);
    ASSERT_TRUE(RunUntil(10, [&] { return !recorder.responses.empty(); }));
    EXPECT_EQ(recorder.responses[0], "Measure 0 done Measure");

    // A second process asks Alpha: only it gets its answer.
    PeerProcess asker(PeerArgs({"ask", "Alpha", "Calibrate"}));
    EXPECT_EQ(asker.waitFor("response"), "response Calibrate 0 mine");
    // Beta's command arrives after Alpha's through the same hub: Beta never saw Alpha's.
    Send("Beta", "Status");
    EXPECT_EQ(beta.waitFor("command"), "command Status " + own);
    EXPECT_EQ(beta.linesWith("command").size(), 1u);
    ASSERT_TRUE(RunUntil(10, [&] { return recorder.responses.size() == 2; }));
    EXPECT_EQ(recorder.responses[1], "Status 0 done Status");
    EXPECT_EQ(asker.linesWith("response").size(), 1u) << "a response to another process reached the asker";
    EXPECT_EQ(alpha.linesWith("command").size(), 2u);
    QNDeviceCenterUnregisterResponseObserver(mCenter, &recorder, nullptr);

    // The client applications' call: send and wait for the answer.
    QNDeviceCommandRef command = QNDeviceCommandCreate(K("Measure"));
    QNDeviceCommandSetDeviceName(command, K("Alpha"));
    QNDeviceCommandResponseRef response = QNDeviceCenterCopyResponseToCommand(mCenter, command, 10);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(TextOf(QNDeviceCommandResponseGetMessage(response)), "done Measure");
    EXPECT_EQ(QNMeasurementSetGetCount(QNDeviceCommandResponseGetMeasurementSet(response)), 1);
    QNRelease(response);
    QNDeviceCommandSetDeviceName(command, K("Nobody"));
    EXPECT_EQ(QNDeviceCenterCopyResponseToCommand(mCenter, command, 0.3), nullptr);
    QNRelease(command);
}

// A process that sends at once, before its center reached the hub, still gets its answer:
// the post waits for the connection and the acknowledgement.
TEST_F(CenterWithHub, CommandSentBeforeTheCenterIsReadyIsAnswered)
{
    PeerProcess alpha(PeerArgs({"device", "Alpha"}));
    ASSERT_FALSE(alpha.waitFor("ready").empty());
    for (int round = 0; round < 3; ++round) {
        PeerProcess asker(PeerArgs({"ask-early", "Alpha", "Measure"}));
        EXPECT_EQ(asker.waitFor("sent"), "sent");
        EXPECT_EQ(asker.waitFor("response"), "response Measure 0 mine") << "round " << round;
    }
}

TEST_F(CenterWithHub, ForwardedCommandKeepsItsReceipt)
{
    // As the daemon does: it receives a command for a device whose process is not running
    // yet, starts that process, then forwards the command with its sender's receipt.
    Recorder recorder;
    QNDeviceCenterRegisterCommandObserver(mCenter, &recorder, K("Gamma"), &Recorder::Command, 1);
    PeerProcess asker(PeerArgs({"ask", "Gamma", "Measure"}));
    const std::string askerIdentifier = IdentifierOf(asker.waitFor("ready"));
    ASSERT_FALSE(askerIdentifier.empty());
    ASSERT_TRUE(RunUntil(10, [&] { return !recorder.received.empty(); }));
    EXPECT_EQ(recorder.commands[0], "Measure " + askerIdentifier);

    PeerProcess gamma(PeerArgs({"device", "Gamma"}));
    ASSERT_FALSE(gamma.waitFor("ready").empty());
    QNDeviceCenterForwardCommand(mCenter, recorder.received[0].get());
    EXPECT_EQ(gamma.waitFor("command"), "command Measure " + askerIdentifier);
    // The answer goes to the original sender, not to the forwarder.
    EXPECT_EQ(asker.waitFor("response"), "response Measure 0 mine");
    QNDeviceCenterUnregisterCommandObserver(mCenter, &recorder, K("Gamma"));
}

TEST_F(CenterWithHub, StatusAndCloseUpdateEveryCenter)
{
    PeerProcess delta(PeerArgs({"device", "Delta"}));
    PeerProcess watcher(PeerArgs({"watch"}));
    ASSERT_FALSE(delta.waitFor("ready").empty());
    ASSERT_FALSE(watcher.waitFor("ready").empty());

    struct Events
    {
        std::vector<int> seen;
        static void Device(void* context, QNDeviceRef, int event)
        {
            static_cast<Events*>(context)->seen.push_back(event);
        }
    } events;
    QNDeviceCenterRegisterDeviceObserver(mCenter, &events, K("Delta"), &Events::Device);

    for (const char* counter : {"1", "2"}) {
        QNDeviceCommandRef command = QNDeviceCommandCreate(K("PostStatus"));
        QNDeviceCommandSetDeviceName(command, K("Delta"));
        QNDeviceCommandSetArgument(command, K("Counter"), K(counter));
        __QNDeviceCenterSendCommand(mCenter, command);
        QNRelease(command);
        EXPECT_EQ(watcher.waitFor(std::string("status Delta ") + counter),
                  std::string("status Delta ") + counter);
        ASSERT_TRUE(RunUntil(10, [&] {
            QNDeviceRef record = QNDeviceCenterGetDeviceByName(mCenter, K("Delta"));
            return record && TextOf(QNDeviceGetAttributeForKey(record, K("Counter"))) == counter;
        }));
    }
    QNDeviceRef record = QNDeviceCenterGetDeviceByName(mCenter, K("Delta"));
    EXPECT_EQ(TextOf(QNDeviceGetPath(record)), "/sys/fake/Delta");
    EXPECT_TRUE(QNDeviceGetAvailable(record));
    EXPECT_TRUE(__QNDeviceGetIsRunningQNDD("/sys/fake/Delta")) << "a device server's source is the system's";
    EXPECT_TRUE(__QNDeviceGetIsRunningQNDD(kQNDaemonSourceName));
    EXPECT_FALSE(__QNDeviceGetIsRunningQNDD("center_peer"));

    Send("Delta", "PostClose");
    EXPECT_EQ(watcher.waitFor("close"), "close Delta");
    ASSERT_TRUE(RunUntil(10, [&] { return QNDeviceCenterGetDeviceByName(mCenter, K("Delta")) == nullptr; }));
    // The statuses asked for, and any the watcher's poll on connecting brought, then the close.
    ASSERT_GE(events.seen.size(), 3u);
    EXPECT_EQ(events.seen.back(), kQNDeviceEventClose);
    EXPECT_EQ(std::count(events.seen.begin(), events.seen.end(), kQNDeviceEventStatus),
              static_cast<long>(events.seen.size() - 1));
    QNDeviceCenterUnregisterDeviceObserver(mCenter, &events, K("Delta"));
}

// A device process that dies right after posting (from another thread) still gets its post out.
TEST_F(CenterWithHub, RunLoopOnceSendsWhatIsQueued)
{
    struct Events
    {
        int statuses = 0;
        static void Device(void* context, QNDeviceRef, int event)
        {
            if (event == kQNDeviceEventStatus)
                ++static_cast<Events*>(context)->statuses;
        }
    } events;
    QNDeviceCenterRegisterDeviceObserver(mCenter, &events, K("Kappa"), &Events::Device);
    PeerProcess once(PeerArgs({"once", "Kappa"}));
    // Generous: the peer's start-up alone can take seconds on a loaded machine.
    ASSERT_TRUE(RunUntil(60, [&] { return events.statuses == 1; }));
    QNDeviceCenterUnregisterDeviceObserver(mCenter, &events, K("Kappa"));
}

// A thousand processes each post one status as they start and end at once, half through
// QNDeviceCenterRunLoopOnce, half by leaving main: every status reaches this process. The
// center here drops any post the hub could not verify, so each one that arrives carried its
// sender's verified process id.
TEST_F(CenterWithHub, EveryPostOfAProcessThatExitsAtOnceArrives)
{
    constexpr int kProcesses = 1000;
    constexpr int kAtOnce = 4; // few at once: the test must not starve the tests beside it
    struct Seen
    {
        std::set<std::string> names;
        static void Device(void* context, QNDeviceRef device, int event)
        {
            const std::string name = TextOf(QNDeviceGetName(device));
            if (event == kQNDeviceEventStatus && name.compare(0, 5, "Burst") == 0)
                static_cast<Seen*>(context)->names.insert(name);
        }
    } seen;
    QNDeviceCenterRegisterDeviceObserver(mCenter, &seen, nullptr, &Seen::Device);
    // Each a process of its own, forked by one peer: half end through the loop's turn and
    // _exit, half by returning from main.
    PeerProcess posters(
        PeerArgs({"post-exit-many", "Burst", std::to_string(kProcesses), std::to_string(kAtOnce)}));
    // A thousand sanitized processes take minutes on a loaded two-core machine.
    EXPECT_EQ(posters.waitFor("ended", 840), "ended 0");
    EXPECT_TRUE(RunUntil(30, [&] { return seen.names.size() == std::size_t(kProcesses); }))
        << seen.names.size() << " of " << kProcesses << " statuses arrived";
    QNDeviceCenterUnregisterDeviceObserver(mCenter, &seen, nullptr);
}

TEST_F(CenterWithHub, ReconnectsWhenTheHubRestarts)
{
    Recorder recorder;
    QNDeviceCenterRegisterCommandObserver(mCenter, &recorder, K("Epsilon"), &Recorder::Command, 1);
    mHub.stop();
    ASSERT_TRUE(RunUntil(10, [&] { return !QNDeviceCenterIsConnected(mCenter); }));
    Send("Epsilon", "WhileAway"); // waits in the queue
    ASSERT_TRUE(mHub.restart()) << mHub.process().log();
    ASSERT_TRUE(RunUntil(10, [&] { return !recorder.commands.empty(); }));
    EXPECT_EQ(recorder.commands[0], "WhileAway " + std::string(QNDeviceCenterGetProcessIdentifier(mCenter)));
    EXPECT_TRUE(CenterTest::WaitUntilCenterReady());
    QNDeviceCenterUnregisterCommandObserver(mCenter, &recorder, K("Zeta"));
}

// Posts a raw client sends, each followed by a good command; only the good ones arrive.
TEST_F(CenterWithHub, ForgedAndBadPostsAreDropped)
{
    Recorder recorder;
    QNDeviceCenterRegisterCommandObserver(mCenter, &recorder, K("Eta"), &Recorder::Command, 1);
    QNDeviceCenterRegisterResponseObserver(mCenter, &recorder, nullptr, &Recorder::Response);

    RawClient raw(mHub.port());
    ASSERT_TRUE(raw.connected());
    const std::string rawIdentifier = std::to_string(getpid()) + "-raw";
    raw.sendAck(2, rawIdentifier, "/sys/fake/Eta"); // a verified device server: may post anything
    const std::string own = QNDeviceCenterGetProcessIdentifier(mCenter);

    auto command = [&](const std::string& sender, const std::string& receiptIdentifier, const char* name) {
        Post post;
        post.kind = kPostCommand;
        post.sender = sender;
        post.command = Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(K(name)));
        QNDeviceCommandSetDeviceName(post.command.get(), K("Eta"));
        ObjectCast<CommandObject>(post.command.get())->receipt->processIdentifier = receiptIdentifier;
        HeldData bytes = EncodePost(post);
        return std::string(static_cast<const char*>(QNDataGetBytes(bytes.get())),
                           QNDataGetLength(bytes.get()));
    };
    auto response = [&](const std::string& sender, const std::string& to, const char* name) {
        Post post;
        post.kind = kPostResponse;
        post.sender = sender;
        Held<QNDeviceCommandRef> answered = Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(K(name)));
        ObjectCast<CommandObject>(answered.get())->receipt->processIdentifier = to;
        post.response =
            Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(answered.get()));
        HeldData bytes = EncodePost(post);
        return std::string(static_cast<const char*>(QNDataGetBytes(bytes.get())),
                           QNDataGetLength(bytes.get()));
    };
    struct Case
    {
        const char* why;
        Protocol::Notification notification;
        std::string payload;
    };
    // This process is the raw client's process, so a "someone else" identifier names a
    // process that is not the sender and is not this process's parent.
    const std::string stranger = "1-init";
    const std::vector<Case> cases = {
        {"sender names another process", Protocol::kProtocolNotificationCommand,
         command(stranger, stranger, "Forged1")},
        {"receipt of another process (not a forward by the parent)", Protocol::kProtocolNotificationCommand,
         command(rawIdentifier, stranger, "Forged2")},
        {"no receipt", Protocol::kProtocolNotificationCommand, command(rawIdentifier, "", "Forged3")},
        {"response from a sender naming another process", Protocol::kProtocolNotificationResponse,
         response(stranger, own, "Forged4")},
        {"garbage", Protocol::kProtocolNotificationCommand, std::string("\x00\x01garbage", 9)},
        {"empty", Protocol::kProtocolNotificationStatus, std::string()},
        {"command bytes under the status notification", Protocol::kProtocolNotificationStatus,
         command(rawIdentifier, rawIdentifier, "Forged5")},
    };
    int good = 0;
    for (const Case& each : cases) {
        raw.sendPacket(3, Protocol::kProtocolTypePost, each.notification, each.payload);
        const std::string name = "Good" + std::to_string(++good);
        raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                       command(rawIdentifier, rawIdentifier, name.c_str()));
        ASSERT_TRUE(RunUntil(10, [&] { return recorder.commands.size() == static_cast<std::size_t>(good); }))
            << each.why;
        EXPECT_EQ(recorder.commands.back(), name + " " + rawIdentifier) << each.why;
    }
    // A response addressed to this process from the verified device server does arrive.
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse,
                   response(rawIdentifier, own, "Real"));
    ASSERT_TRUE(RunUntil(10, [&] { return !recorder.responses.empty(); }));
    EXPECT_EQ(recorder.responses, (std::vector<std::string>{"Real 0 "}));
    QNDeviceCenterUnregisterCommandObserver(mCenter, &recorder, K("Eta"));
    QNDeviceCenterUnregisterResponseObserver(mCenter, &recorder, nullptr);
}

namespace {

struct Unreadable
{
    std::vector<std::string> seen; // "NAME DEVICE TICKET RECEIPT-IDENTIFIER: PROBLEM"
    static void Command(void* context, QNDeviceCommandRef command, QNStringRef problem)
    {
        QNReceiptRef receipt = QNDeviceCommandGetReceipt(command);
        static_cast<Unreadable*>(context)->seen.push_back(
            TextOf(QNDeviceCommandGetCommandName(command)) + " " +
            TextOf(QNDeviceCommandGetDeviceName(command)) + " " + QNReceiptGetTicket(receipt) + " " +
            QNReceiptGetProcessIdentifier(receipt) + ": " + TextOf(problem));
    }
};

} // namespace

// A command whose header can be read but whose body cannot reaches the observer of unreadable
// commands (the daemon's answer is tested through qndd); one without a readable receipt reaches
// nobody.
TEST_F(CenterWithHub, UnreadableCommandsReachTheirObserver)
{
    Unreadable unreadable;
    Recorder recorder;
    QNDeviceCenterRegisterUnreadableCommandObserver(mCenter, &unreadable, K("Theta"), &Unreadable::Command);
    QNDeviceCenterRegisterCommandObserver(mCenter, &recorder, K("Theta"), &Recorder::Command, 1);

    RawClient raw(mHub.port());
    ASSERT_TRUE(raw.connected());
    const std::string rawIdentifier = std::to_string(getpid()) + "-raw";
    raw.sendAck(1, rawIdentifier, "raw");
    struct Case
    {
        const char* what;
        std::string payload;
        const char* problem; // part of the reason given
    };
    const std::vector<Case> cases = {
        {"arguments that are no dictionary",
         CommandWithArguments(rawIdentifier, "Theta", "", [](HandPlist& p) { return p.text("oops"); }),
         "Arguments"},
        {"invalid UTF-8",
         CommandWithArguments(
             rawIdentifier, "Theta", "",
             [](HandPlist& p) {
                 return p.dictionary({{p.text("Mode"), p.add(std::string("\x52\xC3\x28", 3))}});
             }),
         "non-ASCII"},
        {"a lone surrogate",
         CommandWithArguments(
             rawIdentifier, "Theta", "",
             [](HandPlist& p) {
                 return p.dictionary({{p.text("Mode"), p.add(std::string("\x61\xD8\x00", 3))}});
             }),
         "surrogate"},
        {"a container reached twice",
         CommandWithArguments(rawIdentifier, "Theta", "",
                              [](HandPlist& p) {
                                  const int twice = p.add(std::string("\xA0", 1));
                                  return p.dictionary({{p.text("a"), twice}, {p.text("b"), twice}});
                              }),
         "twice"},
    };
    for (const Case& each : cases) {
        unreadable.seen.clear();
        raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, each.payload);
        ASSERT_TRUE(RunUntil(10, [&] { return !unreadable.seen.empty(); })) << each.what;
        EXPECT_EQ(unreadable.seen[0].rfind("Measure Theta t-1 " + rawIdentifier + ": ", 0), 0u)
            << unreadable.seen[0];
        EXPECT_NE(unreadable.seen[0].find(each.problem), std::string::npos) << unreadable.seen[0];
    }
    // A receipt that cannot be read: nobody to answer; a good command still arrives after it.
    std::string noReceipt =
        CommandWithArguments(rawIdentifier, "Theta", "", [](HandPlist& p) { return p.text("oops"); });
    noReceipt.replace(noReceipt.find("t-1"), 3, "t\xC3\x28"); // the ticket is no ASCII any more
    unreadable.seen.clear();
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, noReceipt);
    raw.sendPacket(
        3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
        CommandWithArguments(rawIdentifier, "Theta", "", [](HandPlist& p) { return p.dictionary({}); }));
    ASSERT_TRUE(RunUntil(10, [&] { return !recorder.commands.empty(); }));
    EXPECT_EQ(recorder.commands, (std::vector<std::string>{"Measure " + rawIdentifier}));
    EXPECT_TRUE(unreadable.seen.empty());
    QNDeviceCenterUnregisterUnreadableCommandObserver(mCenter, &unreadable, K("Theta"));
    QNDeviceCenterUnregisterCommandObserver(mCenter, &recorder, K("Theta"));
}

// A response reaches only the connection it answers: another process of this user is not sent
// it, so an observer of every response here sees this process's own answer alone, whole.
TEST_F(CenterWithHub, OnlyTheAddresseeDecodesAResponse)
{
    Recorder mine;
    std::vector<Held<QNDeviceCommandResponseRef>> every;
    struct Every
    {
        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            static_cast<std::vector<Held<QNDeviceCommandResponseRef>>*>(context)->push_back(
                Held<QNDeviceCommandResponseRef>::Retain(response));
        }
    };
    QNDeviceCenterRegisterResponseObserver(mCenter, &mine, nullptr, &Recorder::Response);
    __QNDeviceCenterRegisterResponseObserverForAllReceivers(mCenter, &every, &Every::Response);

    RawClient raw(mHub.port());
    const std::string rawIdentifier = std::to_string(getpid()) + "-raw";
    raw.sendAck(2, rawIdentifier, "/sys/fake/Iota");
    const std::string own = QNDeviceCenterGetProcessIdentifier(mCenter);
    auto response = [&](const std::string& to, std::int32_t code) {
        Post post;
        post.kind = kPostResponse;
        post.sender = rawIdentifier;
        Held<QNDeviceCommandRef> answered =
            Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(K("Measure")));
        QNDeviceCommandSetDeviceName(answered.get(), K("Iota"));
        ObjectCast<CommandObject>(answered.get())->receipt->processIdentifier = to;
        ObjectCast<CommandObject>(answered.get())->receipt->ticket = "t-" + to;
        post.response =
            Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(answered.get()));
        QNDeviceCommandResponseSetCode(post.response.get(), code);
        QNDeviceCommandResponseSetMessage(post.response.get(), K("with values"));
        Held<QNMeasurementSetRef> set = Held<QNMeasurementSetRef>::Adopt(QNMeasurementSetCreate());
        Held<QNMeasurementRef> measurement = Held<QNMeasurementRef>::Adopt(QNMeasurementCreate());
        QNMeasurementSetAddMeasurement(set.get(), measurement.get());
        QNDeviceCommandResponseSetMeasurementSet(post.response.get(), set.get());
        HeldData bytes = EncodePost(post);
        return std::string(static_cast<const char*>(QNDataGetBytes(bytes.get())),
                           QNDataGetLength(bytes.get()));
    };
    // Another process of this user, connected and served before the answers come: the hub relays
    // a response only to the connection it answers.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t sibling = ::fork();
    ASSERT_GE(sibling, 0);
    if (sibling == 0) {
        const std::string identifier = std::to_string(getpid()) + "-elsewhere";
        RawClient client(mHub.port());
        client.sendAck(1, identifier, "elsewhere");
        client.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, identifier);
        for (auto packet = client.receive(10); packet; packet = client.receive(10))
            if (std::string(reinterpret_cast<const char*>(packet->GetData()), packet->GetDataLength()) ==
                identifier)
                break;
        (void)!::write(ready[1], "1", 1);
        ::pause();
        _exit(0);
    }
    // The sibling holds this test's output open: it goes whatever the checks say.
    struct Reaped
    {
        pid_t pid;
        ~Reaped()
        {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{sibling};
    char served = 0;
    ASSERT_EQ(::read(ready[0], &served, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    const std::string elsewhere = std::to_string(sibling) + "-elsewhere";
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse,
                   response(elsewhere, -1022));
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, response(own, 7));
    // The other process's answer, relayed here, would have come first.
    ASSERT_TRUE(RunUntil(10, [&] { return mine.responses.size() == 1; })) << mHub.process().log();
    ASSERT_EQ(every.size(), 1u) << "another process's answer reached this one";
    // Ours: whole, for both observers.
    EXPECT_EQ(mine.responses, (std::vector<std::string>{"Measure 7 with values"}));
    EXPECT_EQ(QNMeasurementSetGetCount(QNDeviceCommandResponseGetMeasurementSet(every[0].get())), 1);
    QNDeviceCenterUnregisterResponseObserver(mCenter, &mine, nullptr);
    __QNDeviceCenterUnregisterResponseObserverForAllReceivers(mCenter, &every);
}

TEST_F(CenterWithHub, QndToolListsAndSends)
{
    PeerProcess theta(PeerArgs({"device", "Theta"}));
    ASSERT_FALSE(theta.waitFor("ready").empty());
    PeerProcess list({QND_TOOL_PATH, "list", "-w", "2"});
    EXPECT_EQ(list.waitFor("Theta"), "Theta");
    EXPECT_EQ(list.waitFor("  path"), "  path: /sys/fake/Theta");

    PeerProcess send({QND_TOOL_PATH, "send", "-t", "10", "Theta", "Measure", "Mode=Spot"});
    EXPECT_EQ(send.waitFor("code"), "code: 0");
    EXPECT_EQ(send.waitFor("message"), "message: done Measure");
    EXPECT_EQ(send.waitFor("  Lab"), "  Lab: 50.25 -1.5 3");
    EXPECT_FALSE(theta.waitFor("command Measure").empty());
}

// An answer in parts (a chart's rows) is printed part by part until its last; the status
// says how it ended.
TEST_F(CenterWithHub, QndToolPrintsEveryPartOfAnAnswer)
{
    PeerProcess theta(PeerArgs({"device", "Theta"}));
    ASSERT_FALSE(theta.waitFor("ready").empty());
    struct Case
    {
        std::vector<std::string> command;
        int status;
        std::vector<std::string> printed; // in this order
        const char* notPrinted;
    };
    const Case cases[] = {
        {{"Measure", "Rows=3"},
         0,
         {"part 1 of 3\ncode: 0", "part 2 of 3\ncode: 0", "part 3 of 3\ncode: 0"},
         nullptr},
        {{"Measure", "Rows=3", "CancelAfter=1"},
         1,
         {"part 1 of 3\ncode: 0", "part 2 of 3\ncode: -1023\nmessage: Measure Cancelled\n"},
         "part 3 of 3"},
        // A row of its own is one answer; the chain goes on after a chart.
        {{"Measure", "Rows=3", "RowToScan=1", "+", "Measure", "Rows=2"},
         0,
         {"code: 0", "part 1 of 2", "part 2 of 2"},
         "of 3"},
        // A refusal in the chain is told, and the chain goes on; refused before its first
        // row, it is the whole answer, not a part of it.
        {{"Measure", "Rows=2", "CancelAfter=0", "+", "Measure"},
         1,
         {"code: -1023", "\ncode: 0\n"},
         "part 1 of"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"send", "-t", "30", "Theta"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        SCOPED_TRACE(args[4] + " " + args[5]);
        auto [status, printed] = QuenraDevice::Testing::RunProgram(QND_TOOL_PATH, args);
        EXPECT_EQ(status, c.status) << printed;
        std::size_t at = 0;
        for (const std::string& part : c.printed) {
            at = printed.find(part, at);
            ASSERT_NE(at, std::string::npos) << part << " in\n" << printed;
        }
        if (c.notPrinted) {
            EXPECT_EQ(printed.find(c.notPrinted), std::string::npos) << printed;
        }
    }
}

// The hub goes while qnd waits: the center answers for it, and qnd ends at once with 75.
TEST_F(CenterWithHub, QndToolEndsAtOnceWhenTheHubGoes)
{
    PeerProcess theta(PeerArgs({"device", "Theta"}));
    ASSERT_FALSE(theta.waitFor("ready").empty());
    PeerProcess send({QND_TOOL_PATH, "send", "-t", "600", "Theta", "Silent"});
    ASSERT_FALSE(theta.waitFor("command Silent").empty());
    mHub.stop();
    EXPECT_EQ(send.waitFor("code"), "code: 23");
    int status = 0;
    ASSERT_EQ(::waitpid(send.pid(), &status, 0), send.pid());
    EXPECT_EQ(WEXITSTATUS(status), 75);
}

TEST(CenterRateLimit, CommandsAreAnsweredWhileTheHubRateLimitsAndOtherPostsGoOutAfter)
{
    // The hub's count lives per wall-clock second and is not reset by the period: a period
    // longer than a second makes the post that waited the first of a new second.
    QnddTestSupport::TestHub hub({"QND_RATE_LIMIT_SECONDS=1.2"});
    ASSERT_TRUE(hub.ready()) << hub.process().log();
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ASSERT_TRUE(CenterTest::WaitUntilCenterReady());
    Recorder recorder;
    const ObserverScope responses(center, recorder);
    struct Seen
    {
        QNDeviceCenterRef center;
        Recorder& recorder;
        bool after = false;
        Seen(QNDeviceCenterRef c, Recorder& r) : center(c), recorder(r)
        {
            QNDeviceCenterRegisterCommandObserver(center, &recorder, K("Iota"), &Recorder::Command, 1);
            QNDeviceCenterRegisterMessageObserver(center, this, K("Iota-after"), &Seen::Message);
        }
        ~Seen()
        {
            QNDeviceCenterUnregisterMessageObserver(center, this, K("Iota-after"));
            QNDeviceCenterUnregisterCommandObserver(center, &recorder, K("Iota"));
        }
        static void Message(void* context, QNStringRef, QNStringRef)
        {
            static_cast<Seen*>(context)->after = true;
        }
    } seen(center, recorder);

    // More commands in one second than the hub allows (even when the burst straddles two
    // seconds): it drops the rest and says so. On a loaded machine one burst may reach the
    // hub spread over several seconds, each under the limit, so bursts go on until it says so.
    std::size_t sent = 0;
    const double deadline = QuenraDevice::GetSeconds() + 30;
    while (!QNDeviceCenterIsRateLimited(center) && QuenraDevice::GetSeconds() < deadline) {
        for (int i = 0; i < 200; ++i)
            Send("Iota", "Burst");
        sent += 200;
        RunUntil(2, [&] { return QNDeviceCenterIsRateLimited(center); });
    }
    ASSERT_TRUE(QNDeviceCenterIsRateLimited(center)) << hub.process().log();
    // During the period a command is answered at once, here; a message waits for its end.
    Send("Iota", "During");
    QNDeviceCenterPostSimpleMessage(center, K("Iota-after"), K("after"));
    ASSERT_TRUE(RunUntil(30, [&] { return seen.after; })) << hub.process().log();
    EXPECT_FALSE(QNDeviceCenterIsRateLimited(center));
    // Every command of the burst was relayed or answered here, none both, none neither (nobody
    // observes "Iota" commands to answer them but this process, which does not).
    // Answered here during the period, or by the hub when the burst passed the user's share.
    const auto refused = [&] {
        return std::count_if(recorder.responses.begin(), recorder.responses.end(), [](const std::string& r) {
            return r.find(" 23 the hub rate-limits this process") != std::string::npos ||
                   r.find(" 23 the hub did not relay the command") != std::string::npos;
        });
    };
    EXPECT_TRUE(RunUntil(10, [&] { return recorder.commands.size() + refused() == sent + 1; }))
        << recorder.commands.size() << " relayed, " << refused() << " answered here, of " << sent + 1;
    EXPECT_GT(refused(), 0);
    EXPECT_EQ(recorder.responses.size(), static_cast<std::size_t>(refused()));
    EXPECT_TRUE(std::none_of(recorder.commands.begin(), recorder.commands.end(),
                             [](const std::string& c) { return c.rfind("During ", 0) == 0; }));
}

// Nothing listens at the hub's port on this machine: every verb says so at once, naming where
// it tried, long before the time it was given (a refused connection will not be answered).
TEST(QndTool, SaysSoAtOnceWhenThereIsNoHub)
{
    const std::string port = std::to_string(FreeLoopbackPort());
    ::setenv("QND_HUB_PORT", port.c_str(), 1);
    const std::vector<std::string> verbs[] = {
        {"send", "-t", "600", "Nowhere", "Status"},
        {"list", "-w", "600"},
        {"watch", "-w", "600"},
    };
    for (const auto& verb : verbs) {
        SCOPED_TRACE(verb.front());
        // Ended by `timeout` (124) when it waited for the hub instead of saying so.
        std::vector<std::string> all = {"-c", "exec timeout 60 \"$0\" \"$@\" 2>&1", QND_TOOL_PATH};
        all.insert(all.end(), verb.begin(), verb.end());
        auto [status, printed] = QuenraDevice::Testing::RunProgram("/bin/sh", all);
        EXPECT_EQ(status, 69) << printed;
        EXPECT_NE(printed.find("qnd: no hub to talk to at 127.0.0.1"), std::string::npos) << printed;
        EXPECT_NE(printed.find("port " + port + ": nothing listens there"), std::string::npos) << printed;
    }
}

// A usage error names what is wrong, then shows how it goes (not the whole help).
TEST(QndTool, UsageErrorsNameTheBadArgument)
{
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"send", "OnlyADevice"}, "qnd: send needs a COMMAND after the DEVICE\n"},
        {{"send", "-x", "1", "Device", "Measure"}, "qnd: unknown option -x for send\n"},
        {{"list", "-p", "/sys/x"}, "qnd: unknown option -p for list\n"},
        {{"send", "-t", "soon", "Device", "Measure"},
         "qnd: option -t takes seconds (more than 0), not \"soon\"\n"},
        {{"watch", "-w", "-1"}, "qnd: option -w takes seconds (0 or more), not \"-1\"\n"},
        {{"send", "-t"}, "qnd: option -t needs a value\n"},
        {{"send", "Device", "Measure", "+"}, "qnd: a \"+\" at the end needs a COMMAND after it\n"},
        {{"lst"}, "qnd: unknown verb \"lst\"\n"},
        {{"watch", "extra"}, "qnd: watch takes no argument \"extra\"\n"},
        {{"send", "Device", "Measure", "Rows"}, "qnd: an argument is KEY=VALUE, not \"Rows\"\n"},
    };
    for (const auto& [args, says] : cases) {
        SCOPED_TRACE(says);
        std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" 2>&1", QND_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        auto [status, printed] = QuenraDevice::Testing::RunProgram("/bin/sh", all);
        EXPECT_EQ(status, 64) << printed;
        EXPECT_EQ(printed.rfind(says, 0), 0u) << printed;
        EXPECT_EQ(printed.find("exit status:"), std::string::npos) << printed;
    }
}

namespace {

// A hub that refuses every process: it answers each connection's first bytes with the
// hub's refusal record and notes when each connection came.
class RefusingHub
{
public:
    RefusingHub() : mListener(16)
    {
        mThread = std::thread([this] { serve(); });
    }
    ~RefusingHub()
    {
        mStop = true;
        mThread.join();
        for (const int fd : mConnections)
            ::close(fd);
    }
    int port() const { return mListener.port(); }
    std::vector<double> connectTimes()
    {
        std::lock_guard<std::mutex> guard(mMutex);
        return mTimes;
    }

private:
    void serve()
    {
        const auto refusal = RawClient::Packet(
            3, Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone,
            qnd::protocol::EncodeAcknowledgement(qnd::protocol::Refusal("over this user's share")),
            Protocol::Now());
        while (!mStop) {
            pollfd listener{mListener.fd(), POLLIN, 0};
            if (::poll(&listener, 1, 20) <= 0)
                continue;
            const int fd = mListener.accept();
            if (fd < 0)
                continue;
            {
                std::lock_guard<std::mutex> guard(mMutex);
                mTimes.push_back(GetSeconds());
            }
            // Kept open: the refusal, not the end of the connection, is what the process must act on.
            mConnections.push_back(fd);
            pollfd acknowledgement{fd, POLLIN, 0};
            char bytes[4096];
            if (::poll(&acknowledgement, 1, 2000) > 0 && ::recv(fd, bytes, sizeof bytes, 0) > 0)
                ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL);
        }
    }

    const LoopbackListener mListener;
    std::atomic<bool> mStop{false};
    std::mutex mMutex;
    std::vector<double> mTimes;
    std::vector<int> mConnections; // the serving thread's
    std::thread mThread;
};

} // namespace

// A refused process comes back later and later, not at a steady pace; after three refusals
// its command is answered with 23 and the hub's reason.
TEST(CenterRefused, ReconnectsWithBackoff)
{
    RefusingHub hub;
    ::setenv("QND_HUB_PORT", std::to_string(hub.port()).c_str(), 1);
    ::setenv("QND_CENTER_RECONNECT", "0.05", 1);
    PeerProcess asker(PeerArgs({"ask-early", "Lambda", "Status"}));
    EXPECT_EQ(asker.waitFor("response"), "response Status 23 mine");
    ASSERT_TRUE(RunUntil(30, [&] { return hub.connectTimes().size() >= 6; }));
    const std::vector<double> times = hub.connectTimes();
    // Each wait at least three quarters of twice the last (the rest is random).
    for (std::size_t i = 1; i < 6; ++i)
        EXPECT_GE(times[i] - times[i - 1], 0.75 * 0.05 * double(1u << (i - 1))) << "wait " << i;
}

// The hub goes while a command it relayed waits for its answer: the sender's center answers it
// at once with an error instead of leaving it to its time-out.
TEST_F(CenterWithHub, CommandsTheHubRelayedAreAnsweredWhenItGoes)
{
    PeerProcess device(PeerArgs({"device", "Kappa"}));
    ASSERT_FALSE(device.waitFor("ready").empty());
    PeerProcess asker(PeerArgs({"ask", "Kappa", "Silent"}));
    ASSERT_FALSE(asker.waitFor("ready").empty());
    // Relayed: the device has it (and never answers "Silent").
    ASSERT_EQ(device.waitFor("command").rfind("command Silent ", 0), 0u);
    mHub.stop();
    EXPECT_EQ(asker.waitFor("response"), "response Silent 23 mine");
    EXPECT_EQ(asker.linesWith("response").size(), 1u);
}

// A command answered in parts (a chart, a response a row) waits for its last part: the hub's
// end answers it even after its first rows came; one answered whole does not wait.
TEST_F(CenterWithHub, AChartWhoseLastRowsAreMissingIsAnsweredWhenTheHubGoes)
{
    PeerProcess device(PeerArgs({"device", "Lambda"}));
    ASSERT_FALSE(device.waitFor("ready").empty());
    Recorder recorder;
    const ObserverScope scope(mCenter, recorder);
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, const char*>> arguments;
    };
    const Case cases[] = {
        {"Chart", {{"Rows", "3"}, {"SilentAfter", "1"}}}, // one row of three answered
        {"Row", {{"Rows", "3"}, {"RowToScan", "1"}}},     // answered whole
        {"Plain", {}},                                    // answered whole
    };
    for (const Case& c : cases) {
        QNDeviceCommandRef command = QNDeviceCommandCreate(K(c.name));
        QNDeviceCommandSetDeviceName(command, K("Lambda"));
        for (const auto& [key, value] : c.arguments)
            QNDeviceCommandSetArgument(command, K(key), K(value));
        __QNDeviceCenterSendCommand(mCenter, command);
        QNRelease(command);
    }
    ASSERT_TRUE(RunUntil(10, [&] { return recorder.responses.size() == 3; }));
    mHub.stop();
    ASSERT_TRUE(RunUntil(10, [&] { return recorder.responses.size() >= 4; }));
    EXPECT_EQ(recorder.responses[3],
              "Chart 23 the connection to the hub was lost before the command was answered");
    // All answered at once, together: nothing more.
    EXPECT_EQ(recorder.responses.size(), 4u);
}

namespace {

// qnd with its standard error in its output.
std::pair<int, std::string> QndAll(std::vector<std::string> args)
{
    args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", QND_TOOL_PATH});
    return QuenraDevice::Testing::RunProgram("/bin/sh", args);
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

} // namespace

// Instruments may share a name, never a path: a program's device list holds each, and holds
// them as soon as its center is ready, without a poll of its own.
TEST_F(CenterWithHub, AProgramListsEveryInstrumentOncePerPathRightAfterReady)
{
    PeerProcess first(PeerArgs({"device", "Twin", "/sys/fake/twin-1"}));
    PeerProcess second(PeerArgs({"device", "Twin", "/sys/fake/twin-2"}));
    PeerProcess other(PeerArgs({"device", "Single"}));
    for (PeerProcess* peer : {&first, &second, &other})
        ASSERT_FALSE(peer->waitFor("ready").empty());
    PeerProcess program(PeerArgs({"devices"}));
    ASSERT_FALSE(program.waitFor("listed").empty());
    EXPECT_EQ(program.linesWith("device "),
              (std::vector<std::string>{"device Single /sys/fake/Single", "device Twin /sys/fake/twin-1",
                                        "device Twin /sys/fake/twin-2"}));
    EXPECT_EQ(program.waitFor("listed"), "listed 3");

    // The same here; a close takes its own record only.
    ASSERT_TRUE(RunUntil(10, [&] {
        Held<QNArrayRef> devices(QNDeviceCenterCopyDevices(mCenter));
        return QNArrayGetCount(devices.get()) == 3;
    }));
    Send("Single", "PostClose");
    ASSERT_TRUE(RunUntil(10, [&] { return QNDeviceCenterGetDeviceByName(mCenter, K("Single")) == nullptr; }));
    Held<QNArrayRef> left(QNDeviceCenterCopyDevices(mCenter));
    EXPECT_EQ(QNArrayGetCount(left.get()), 2);
}

// The hub's loss reaches the program, not only the log: what it relayed meanwhile is lost.
TEST_F(CenterWithHub, TheProgramIsToldWhenItsHubConnectionIsLost)
{
    struct Told
    {
        int count = 0;
        static void Lost(void* context) { ++static_cast<Told*>(context)->count; }
    } told;
    QNDeviceCenterRegisterHubLostObserver(mCenter, &told, &Told::Lost);
    RunUntil(0.2, [] { return false; });
    EXPECT_EQ(told.count, 0) << "told while connected";
    mHub.stop();
    EXPECT_TRUE(RunUntil(kEventSeconds, [&] { return told.count > 0; }));
    EXPECT_EQ(told.count, 1);
    // While no hub is there to lose, nothing more is told.
    RunUntil(0.5, [] { return false; });
    EXPECT_EQ(told.count, 1);
    QNDeviceCenterUnregisterHubLostObserver(mCenter, &told);
    ASSERT_TRUE(mHub.restart());
    ASSERT_TRUE(CenterTest::WaitUntilCenterReady());
    mHub.stop();
    RunUntil(0.5, [] { return false; });
    EXPECT_EQ(told.count, 1) << "told after it unregistered";
}

// A watch the hub drops (it stopped reading, and the hub's queue for it passed its limit) says
// so at once and goes on watching; stopped, it ends with 75: the posts relayed while it was
// away are missing.
TEST(QndTool, AWatchTheHubDropsSaysSoAndFails)
{
    QnddTestSupport::TestHub hub({"QND_CLIENT_QUEUE_LIMIT=1048576", "QND_USER_POST_BYTES_PER_SECOND=0"});
    ASSERT_TRUE(hub.ready()) << hub.process().log();
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ASSERT_TRUE(CenterTest::WaitUntilCenterReady());
    PeerProcess watch({"/bin/sh", "-c", "exec \"$0\" watch 2>&1", QND_TOOL_PATH});
    // Watching: it prints what is posted.
    const auto prints = [&](const char* text) {
        return RunUntil(kEventSeconds, [&] {
            QNDeviceCenterPostSimpleMessage(center, K("Mu"), K(text));
            return !watch.waitFor(std::string("message for Mu: ") + text, 0.25).empty();
        });
    };
    ASSERT_TRUE(prints("hello"));
    ASSERT_EQ(::kill(watch.pid(), SIGSTOP), 0);
    const std::string text(256 * 1024, 'x');
    Held<QNStringRef> big(QNStringCreateWithCString(text.c_str()));
    const std::string dropped = "(pid " + std::to_string(watch.pid()) + ",";
    const bool droppedIt = RunUntil(kEventSeconds, [&] {
        QNDeviceCenterPostSimpleMessage(center, K("Mu"), big.get());
        RunUntil(0.02, [] { return false; });
        return Contains(hub.process().log(), dropped);
    });
    ::kill(watch.pid(), SIGCONT);
    ASSERT_TRUE(droppedIt) << TailOf(hub.process().log(), 4000);
    ASSERT_FALSE(watch.waitFor("qnd: the hub dropped this connection", kEventSeconds).empty());
    // It is back and watches on; stopped, it ends with the status that says posts were lost.
    EXPECT_TRUE(prints("again"));
    ASSERT_EQ(::kill(watch.pid(), SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(watch.pid(), &status, 0), watch.pid());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 75);
}

// -t is the wait for each response: 0 is no wait at all (refused as usage), a short one never
// stands for "no hub" or "no such instrument".
TEST_F(CenterWithHub, QndToolTimeIsTheWaitForAResponseNotForTheHub)
{
    PeerProcess theta(PeerArgs({"device", "Theta"}));
    ASSERT_FALSE(theta.waitFor("ready").empty());
    struct Case
    {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {{"send", "-t", "0", "Theta", "Measure"},
         64,
         "qnd: option -t takes seconds (more than 0), not \"0\""},
        {{"send", "-t", "0.3", "Theta", "Silent"}, 75, "qnd: Theta at /sys/fake/Theta is not answering"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[2]);
        auto [status, printed] = QndAll(c.args);
        EXPECT_EQ(status, c.status) << printed;
        EXPECT_TRUE(Contains(printed, c.says)) << printed;
        EXPECT_FALSE(Contains(printed, "no hub")) << printed;
        EXPECT_FALSE(Contains(printed, "no such instrument")) << printed;
    }
}

// -o: a file that cannot be written is refused before the command goes; an answer without
// data has its measurements written as printed; one with nothing to write says so, fails, and
// leaves a file that was there as it was.
TEST_F(CenterWithHub, QndToolWritesWhatTheAnswerCarriedOrSaysWhy)
{
    PeerProcess theta(PeerArgs({"device", "Theta"}));
    ASSERT_FALSE(theta.waitFor("ready").empty());
    const QuenraDevice::Testing::TestFolder folder("qnd-output");
    ASSERT_FALSE(folder.path().empty());

    // Refused first, and Theta never gets it: the next command is the first it hears of.
    auto [refused, refusal] = QndAll({"send", "-t", "30", "-o", "/proc/nope/x", "Theta", "Measure"});
    EXPECT_EQ(refused, 74) << refusal;
    EXPECT_TRUE(Contains(refusal, "qnd: cannot write /proc/nope/x")) << refusal;
    EXPECT_EQ(
        QuenraDevice::Testing::RunProgram(QND_TOOL_PATH, {"send", "-t", "30", "Theta", "GetCommands"}).first,
        0);
    ASSERT_FALSE(theta.waitFor("command GetCommands").empty());
    EXPECT_TRUE(theta.linesWith("command Measure").empty());

    const std::string measured = folder / "measured.txt";
    auto [wrote, printed] =
        QndAll({"send", "-t", "30", "-o", measured, "Theta", "Calibrate", "+", "Measure"});
    EXPECT_EQ(wrote, 0) << printed;
    EXPECT_EQ(ReadWholeFile(measured),
              "measurement 0: \n  Lab: 50.25 -1.5 3\nmeasurement 0: \n  Lab: 50.25 -1.5 3\n");

    const std::string kept = folder / "kept.txt";
    {
        std::ofstream file(kept);
        file << "kept";
    }
    const std::string made = folder / "made.txt";
    // A chart cancelled before its first row: an answer with no data and no measurement.
    for (const std::string& path : {kept, made}) {
        SCOPED_TRACE(path);
        auto [status, said] =
            QndAll({"send", "-t", "30", "-o", path, "Theta", "Measure", "Rows=2", "CancelAfter=0"});
        EXPECT_NE(status, 0) << said;
        EXPECT_TRUE(Contains(said, "qnd: nothing written to " + path)) << said;
    }
    EXPECT_EQ(ReadWholeFile(kept), "kept");
    EXPECT_NE(::access(made.c_str(), F_OK), 0) << "a file made for nothing stays";
}
