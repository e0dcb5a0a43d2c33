// The service under load: the hub relaying while plug-ins start and stop, a user past its
// share of waiting commands, sixty clients sending during a launch, and one user's
// connection churn beside another user's commands.

#include "OtherUser.h"
#include "ServiceUnderFaults.h"

#include "QuenraDevice/Testing/RawClient.h"

#include "../../framework/src/PostCoder.h"

#include "QuenraDevice/QNData.h"

#include <grp.h>

#include <fstream>
#include <iterator>
#include <set>

// Twenty launches and stops of a plug-in, started by another client's commands: this client's
// round trips through the hub stay quick, and its 20 commands a second are never rate-limited.
TEST_F(ServiceUnderFaults, TheHubRelaysWhilePluginsStartAndStop)
{
    constexpr int kLaunches = 20;
    // The round trips follow each other as fast as the hub echoes them, past any one user's
    // share of posts a second: the subject here is the launches, not that share.
    startService({"QND_USER_POSTS_PER_SECOND=0"});
    const std::string path = attach("ColorTinto", "HOLD1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(center, kEventSeconds));

    struct Pings
    {
        std::set<std::string> seen;
        static void Message(void* context, QNStringRef, QNStringRef text)
        {
            static_cast<Pings*>(context)->seen.insert(QNStringGetCString(text));
        }
    } pings;
    QNStringRef pingName = QNConstStringCreateWithCString("HoldPing");
    QNDeviceCenterRegisterMessageObserver(center, &pings, pingName, &Pings::Message);

    int ping = 0;
    auto roundTrip = [&] {
        const std::string text = std::to_string(ping++);
        const double start = QuenraDevice::GetSeconds();
        QNStringRef pingText = QNStringCreateWithCString(text.c_str());
        QNDeviceCenterPostSimpleMessage(center, pingName, pingText);
        QNRelease(pingText);
        runUntil(10, [&] { return pings.seen.count(text) != 0; });
        return QuenraDevice::GetSeconds() - start;
    };
    auto p99Of = [](std::vector<double> trips) {
        std::sort(trips.begin(), trips.end());
        return trips[trips.size() * 99 / 100];
    };
    // The same round trips with no launch first: on a loaded machine the hub is slower for
    // reasons of its own, and only what the launches add is theirs.
    std::vector<double> quiet;
    for (int i = 0; i < 300; ++i)
        quiet.push_back(roundTrip());

    std::vector<double> trips;
    std::vector<double> launchSeconds; // from a client's start to its answer
    int launched = 0;
    pid_t sender = -1;
    double nextTick = QuenraDevice::GetSeconds();
    double senderStarted = 0;
    while (launched < kLaunches) {
        // One client at a time: its command starts the plug-in, its leaving stops it.
        if (sender < 0) {
            sender = spawn(QND_CLIENT_PATH, {"qnd", "send", "-t", "30", "-p", path, "TestTinto", "Ping"},
                           clientEnvironment(), mFolder + "/send.txt");
            senderStarted = QuenraDevice::GetSeconds();
        } else {
            // Each client ends by its own time-out at the latest (the launches may together take
            // minutes on a loaded machine: no bound on their sum).
            ASSERT_LT(QuenraDevice::GetSeconds() - senderStarted, 120) << "launch " << launched << qnddLog();
            int status = 0;
            if (::waitpid(sender, &status, WNOHANG) == sender) {
                ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                    << ReadWholeFile(mFolder + "/send.txt") << qnddLog();
                ASSERT_TRUE(Contains(ReadWholeFile(mFolder + "/send.txt"), "answered by"));
                launchSeconds.push_back(QuenraDevice::GetSeconds() - senderStarted);
                mChildren.erase(std::find(mChildren.begin(), mChildren.end(), sender));
                sender = -1;
                ++launched;
            }
        }
        trips.push_back(roundTrip());
        // Never catching up after a stall (a loaded machine): a burst would be a faster client.
        if (QuenraDevice::GetSeconds() >= nextTick) {
            sendAsync("/sys/devices/no-such-instrument", "Tick");
            nextTick = QuenraDevice::GetSeconds() + 0.05;
        }
        ASSERT_FALSE(QNDeviceCenterIsRateLimited(center));
    }
    QNDeviceCenterUnregisterMessageObserver(center, &pings, pingName);
    ASSERT_EQ(launched, kLaunches) << qnddLog();
    // One launch per client (a client answered while its plug-in still starts may stop it
    // before the launch's last check).
    EXPECT_EQ(Count(qnddLog(), "Need to launch instance"), std::size_t(kLaunches));
    EXPECT_EQ(Count(qnddLog(), "due to rate limiting"), 0u);

    std::sort(trips.begin(), trips.end());
    const double p50 = trips[trips.size() / 2];
    const double p99 = p99Of(trips);
    const double quietP99 = p99Of(quiet);
    const double shortestLaunch = *std::min_element(launchSeconds.begin(), launchSeconds.end());
    std::cout << "round trips during " << kLaunches << " launches: " << trips.size() << ", p50 " << p50 * 1e3
              << " ms, p99 " << p99 * 1e3 << " ms, max " << trips.back() * 1e3 << " ms; without launches p99 "
              << quietP99 * 1e3 << " ms; the shortest launch " << shortestLaunch * 1e3 << " ms\n";
    // A hub that waited on a launch would hold round trips for about a launch's length. Under
    // 100 ms, or, on a machine too loaded for that, no worse than a few times what the same
    // client sees without launches, or than half the shortest launch: the load that slows the
    // hub's echo (it changes while the test runs) slows the launches as much.
    EXPECT_LT(p99, std::max({0.1, 4 * quietP99, shortestLaunch / 2})) << qnddLog();
}

// A plug-in serves its commands in arrival order: a user with its share of commands waiting
// at the instrument (two here; charts whose last row never comes keep them waiting) is told
// at once that the instrument is busy, and its next command goes nowhere near the queue.
TEST_F(ServiceUnderFaults, AUserPastItsShareOfWaitingCommandsIsAnsweredBusyAtOnce)
{
    startService({"QND_USER_COMMANDS_WAITING=2"});
    const std::string path = attach("ColorTinto", "SHARE1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(send(path, "Status", 30)) << qnddLog();

    const std::string first = sendAsync(path, "TestChart", {{"Rows", "2"}});
    const std::string second = sendAsync(path, "TestChart", {{"Rows", "2"}});
    ASSERT_TRUE(runUntil(30, [&] { return answers().count(first) == 1 && answers().count(second) == 1; }))
        << qnddLog();
    const std::string third = sendAsync(path, "Status", {{"Tag", "past-the-share"}});
    ASSERT_TRUE(runUntil(30, [&] { return answers().count(third) != 0; })) << qnddLog();
    const CommandAnswer busy = answers().byTicket[third][0];
    EXPECT_EQ(busy.code, 23);
    EXPECT_NE(busy.message.find("QND_USER_COMMANDS_WAITING"), std::string::npos) << busy.message;
    // The daemon answered it instead of handing it on.
    EXPECT_TRUE(waitForLog("answered busy")) << qnddLog();
    for (const pid_t plugin : pluginProcesses()) {
        const std::vector<std::string> ran = commandsRun(plugin);
        EXPECT_EQ(std::count(ran.begin(), ran.end(), "past-the-share"), 0) << "it reached the plug-in";
    }
}

// Sixty clients of one user send four commands each at once while the instrument's plug-in
// starts, past that user's share of commands a second: the hub answers what it will not relay,
// and past a connection's own rate its center does. Every command is answered, and once.
TEST_F(ServiceUnderFaults, SixtyClientsOfOneUserSendingDuringALaunchGetEveryCommandAnsweredOnce)
{
    constexpr int kClients = 60;
    constexpr int kEach = 4;
    // A share the burst passes however slowly the clients start on a loaded machine.
    startService({"QND_USER_COMMANDS_PER_SECOND=40"});
    const std::string path = attach("ColorTinto", "BURST1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    const std::string go = mFolder + "/go";
    std::vector<std::pair<pid_t, std::string>> clients;
    for (int i = 0; i < kClients; ++i) {
        const std::string output = mFolder + "/burst-" + std::to_string(i) + ".txt";
        clients.emplace_back(
            spawn(QND_REMOTE_PEER_PATH,
                  {"remote_peer", "burst", "TestTinto", path, "Ping", std::to_string(kEach), go},
                  clientEnvironment(), output),
            output);
    }
    // All at once, once every client is ready.
    ASSERT_TRUE(runUntil(120, [&] {
        return std::all_of(clients.begin(), clients.end(), [](const auto& client) {
            return Contains(ReadWholeFile(client.second), "ready ");
        });
    }));
    {
        std::ofstream made(go);
    }
    std::string outputs;
    for (const auto& [pid, output] : clients) {
        ASSERT_TRUE(reap(pid, 180)) << qnddLog();
        const std::string text = ReadWholeFile(output);
        outputs += text;
        EXPECT_TRUE(Contains(text, "answered 4 of 4, 4 answers")) << text;
    }
    // The share was passed: some were answered by the hub or by their own center.
    EXPECT_NE(Count(qnddLog(), "is past QND_USER_COMMANDS_PER_SECOND"), 0u) << outputs;
}

// One local user churns connections (connect and close at once, from four threads) while
// another user's qnd sends to the instrument five times: every one of those commands is
// answered by the instrument's plug-in.
TEST_F(ServiceUnderFaults, OneUsersConnectionChurnLeavesAnotherUsersCommandsAnswered)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's client needs root to change user";
    constexpr uid_t kOther = 65534;
    startService({"QND_MAX_CLIENTS=64", "QND_MAX_CLIENTS_PER_USER=16"});
    const std::string path = attach("ColorTinto", "CHURN1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    const std::string otherLogs = mFolder + "/other-log";
    ::mkdir(otherLogs.c_str(), 0777);
    ::chmod(otherLogs.c_str(), 0777);

    auto churn = std::make_unique<ConnectionChurn>(mPort);
    // The churn fills what it can first.
    runUntil(20, [&] { return churn->churned() >= 2000; });

    int answered = 0;
    std::string outputs;
    for (int round = 0; round < 5; ++round) {
        const std::string output = mFolder + "/other-" + std::to_string(round) + ".txt";
        std::vector<std::string> args = {"qnd", "send", "-t", "30", "-p", path, "TestTinto", "Ping"};
        std::vector<std::string> environment = clientEnvironment();
        for (std::string& entry : environment)
            if (entry.rfind("QND_LOG_DIR=", 0) == 0)
                entry = "QND_LOG_DIR=" + otherLogs;
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (std::string& entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        const pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0)
                _exit(126);
            execve(QND_CLIENT_PATH, argv.data(), envp.data());
            _exit(127);
        }
        mChildren.push_back(other);
        ASSERT_TRUE(reap(other, 120)) << qnddLog();
        const std::string text = ReadWholeFile(output);
        answered += Contains(text, "answered by") ? 1 : 0;
        outputs += text;
    }
    const long churned = churn->churned();
    churn.reset();
    EXPECT_EQ(answered, 5) << churned << " connections churned\n" << outputs << qnddLog();
}

namespace {

// A message named `name` as a center posts it, from the process `identifier` names.
void PostMessage(RawClient& client, const std::string& identifier, const std::string& name,
                 const std::string& text)
{
    QuenraDevice::Post message;
    message.kind = QuenraDevice::kPostMessage;
    message.sender = identifier;
    message.name = QuenraDevice::MakeString(name);
    message.text = QuenraDevice::MakeString(text);
    QuenraDevice::HeldData bytes = QuenraDevice::EncodePost(message);
    client.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                      std::string(reinterpret_cast<const char*>(QNDataGetBytes(bytes.get())),
                                  QNDataGetLength(bytes.get())));
}

// Whether the output file `path` holds `text`.
bool Printed(const std::string& path, const std::string& text)
{
    std::ifstream file(path);
    const std::string seen((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return seen.find(text) != std::string::npos;
}

} // namespace

// A `qnd watch` that stops reading (stopped) while another user posts large messages is left
// out of them rather than dropped or made to take them all, and once it reads again it prints
// how many it missed.
TEST_F(ServiceUnderFaults, AWatchThatFellBehindPrintsWhatItMissed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's poster needs root to change user";
    startService();
    const std::string output = mFolder + "/watch.txt";
    const pid_t watch = spawn(QND_CLIENT_PATH, {"qnd", "watch"}, clientEnvironment(), output);
    const auto printed = [&](const std::string& text) { return Printed(output, text); };
    const int port = mPort;
    OtherUser b([port](OtherUser& self) {
        RawClient client(port);
        const std::string identifier = std::to_string(getpid()) + "-poster";
        client.sendAck(1, identifier, "poster");
        const auto post = [&](const std::string& text) { PostMessage(client, identifier, "poster", text); };
        // Until the watch has printed one: it is served.
        for (int i = 0; self.readLine(0.2) != "seen"; ++i)
            post("hello " + std::to_string(i));
        // Three of 4 MiB, within this user's byte share, reading its own copies back.
        for (int i = 0; i < 3; ++i) {
            post(std::string(4u << 20, 'M'));
            for (std::unique_ptr<Protocol> own; !own || own->GetDataLength() < (4u << 20);)
                if (!(own = client.receive(kEventSeconds)))
                    return 3;
        }
        self.tell("posted");
        return 0;
    });
    ASSERT_TRUE(b.started());
    ASSERT_TRUE(
        QuenraDevice::Testing::RunUntil([&] { return printed("message for poster: hello"); }, kEventSeconds))
        << "the watch never printed the other user's message";
    ASSERT_EQ(::kill(watch, SIGSTOP), 0);
    b.tell("seen");
    ASSERT_EQ(b.readLine(2 * kEventSeconds), "posted");
    EXPECT_EQ(b.wait(kEventSeconds), 0);
    ASSERT_EQ(::kill(watch, SIGCONT), 0);
    EXPECT_TRUE(QuenraDevice::Testing::RunUntil([&] { return printed("message for hub: "); }, kEventSeconds))
        << "the watch that fell behind was not told what it missed";
    EXPECT_TRUE(printed("posts of other users"));
    // Still connected: it did not say the hub dropped it (that goes to its standard error,
    // and its exit status).
    ::kill(watch, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(watch, &status, 0), watch);
    mChildren.erase(std::find(mChildren.begin(), mChildren.end(), watch));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Another user posts a message named "hub" in the hub's own words: `qnd watch` prints it with its
// sender, never as the hub's notice.
TEST_F(ServiceUnderFaults, AWatchTellsTheHubsNoticeFromALookAlike)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's poster needs root to change user";
    startService();
    const std::string output = mFolder + "/watch.txt";
    const pid_t watch = spawn(QND_CLIENT_PATH, {"qnd", "watch"}, clientEnvironment(), output);
    const auto printed = [&](const std::string& text) { return Printed(output, text); };
    const int port = mPort;
    OtherUser b([port](OtherUser& self) {
        RawClient client(port);
        const std::string identifier = std::to_string(getpid()) + "-lookalike";
        client.sendAck(1, identifier, "lookalike");
        self.tell(identifier);
        // Until the watch has printed one.
        while (self.readLine(0.2) != "seen")
            PostMessage(client, identifier, "hub",
                        "this connection read too slowly: the hub left out 7 posts of other users and "
                        "instruments' statuses to everyone (700 bytes); its own posts and the answers to it "
                        "were sent");
        return 0;
    });
    ASSERT_TRUE(b.started());
    const std::string identifier = b.readLine(kEventSeconds);
    ASSERT_FALSE(identifier.empty());
    EXPECT_TRUE(QuenraDevice::Testing::RunUntil(
        [&] { return printed("message for hub from " + identifier + ", not from the hub: this connection"); },
        kEventSeconds))
        << "the look-alike was not printed with its sender";
    b.tell("seen");
    EXPECT_EQ(b.wait(kEventSeconds), 0);
    EXPECT_FALSE(printed("message for hub: ")) << "a look-alike was printed as the hub's notice";
    ::kill(watch, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(watch, &status, 0), watch);
    mChildren.erase(std::find(mChildren.begin(), mChildren.end(), watch));
}
