// The service under faults, end to end: the hub keeps relaying while plug-ins start and
// stop, commands of a killed plug-in are answered once, a running watch learns the
// instrument again after every daemon restart, and a process that calls itself the
// instrument's plug-in is not believed.

#include "QuenraDevice/Testing/ServiceFixture.h"

#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNNumber.h"

#include <dirent.h>
#include <grp.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

pid_t AnsweringProcess(const std::string& message)
{
    return message.rfind("answered by ", 0) == 0 ? std::stoi(message.substr(12)) : 0;
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Every response that reaches this process, by the ticket of the command it answers.
struct Answers
{
    std::map<std::string, std::vector<CommandAnswer>> byTicket;

    static void Response(void* context, QNDeviceCommandResponseRef response)
    {
        const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
        QNStringRef message = QNDeviceCommandResponseGetMessage(response);
        const char* text = message ? QNStringGetCString(message) : nullptr;
        static_cast<Answers*>(context)->byTicket[ticket ? ticket : ""].push_back(
            CommandAnswer{QNDeviceCommandResponseGetCode(response), text ? text : ""});
    }
    std::size_t count(const std::string& ticket) const
    {
        auto it = byTicket.find(ticket);
        return it == byTicket.end() ? 0 : it->second.size();
    }
};

class ServiceUnderFaults : public ServiceFixture
{
protected:
    void TearDown() override
    {
        for (pid_t child : mChildren) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (mAnswers)
            QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterGetDistributedCenter(), mAnswers.get(),
                                                     nullptr);
        ServiceFixture::TearDown();
    }

    // Starts `program` in the background with standard output to `output`.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment, const std::string& output)
    {
        // Made before fork: the child of a process with other threads must not allocate.
        // The given entries come first, so they win over this process's own.
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        for (char** entry = environ; *entry; ++entry)
            envp.push_back(*entry);
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        mChildren.push_back(child);
        return child;
    }

    std::vector<std::string> clientEnvironment() const
    {
        return {"QND_HUB_PORT=" + std::to_string(mPort), "QND_CONFIG=" + mFolder + "/none",
                "QND_LOG_DIR=" + mFolder + "/client-log", "QND_CENTER_RECONNECT=0.1"};
    }

    Answers& answers()
    {
        if (!mAnswers) {
            mAnswers = std::make_unique<Answers>();
            QNDeviceCenterRegisterResponseObserver(QNDeviceCenterGetDistributedCenter(), mAnswers.get(),
                                                   nullptr, &Answers::Response);
        }
        return *mAnswers;
    }

    // Sends `name` for `path` without waiting; its ticket.
    std::string sendAsync(const std::string& path, const std::string& name,
                          const std::map<std::string, std::string>& arguments = {})
    {
        answers();
        QNDeviceCommandRef command = QNDeviceCommandCreate(QNConstStringCreateWithCString(name.c_str()));
        QNStringRef devicePath = QNStringCreateWithCString(path.c_str());
        QNDeviceCommandSetDevicePath(command, devicePath);
        QNRelease(devicePath);
        for (const auto& [key, value] : arguments) {
            QNStringRef keyText = QNStringCreateWithCString(key.c_str());
            QNStringRef valueText = QNStringCreateWithCString(value.c_str());
            QNDeviceCommandSetArgument(command, keyText, valueText);
            QNRelease(keyText);
            QNRelease(valueText);
        }
        __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), command);
        const std::string ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        QNRelease(command);
        return ticket;
    }

    // Sends `name` for the instrument named `device`, giving no path, without waiting; its ticket.
    std::string sendByName(const std::string& device, const std::string& name, const std::string& tag)
    {
        answers();
        QNDeviceCommandRef command =
            QuenraDevice::Testing::CreateCommand(device, name, {{"Tag", tag}}, std::string());
        __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), command);
        const std::string ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        QNRelease(command);
        return ticket;
    }

    bool waitForLogCount(const std::string& text, std::size_t count, double seconds = kEventSeconds)
    {
        return runUntil(seconds, [&] { return Count(qnddLog(), text) >= count; });
    }

    // qndd ends as a crash would and a new one serves the same port.
    void restartDaemon(const std::function<void()>& whileAway = {})
    {
        mQndd.reset();
        if (whileAway)
            whileAway();
        mQndd = std::make_unique<QnddProcess>(QNDD_PATH, mPort, mEnvironment);
        ASSERT_TRUE(mQndd->waitUntilListening(mPort)) << mQndd->log();
    }

    // Every plug-in process started so far (each writes a report as it starts).
    std::vector<pid_t> pluginProcesses() const
    {
        std::vector<pid_t> pids;
        if (DIR* dir = opendir(mReports.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.rfind("report-", 0) == 0)
                    pids.push_back(std::stoi(name.substr(7)));
            }
            closedir(dir);
        }
        return pids;
    }

    std::size_t livePluginProcesses() const
    {
        const std::vector<pid_t> pids = pluginProcesses();
        return static_cast<std::size_t>(
            std::count_if(pids.begin(), pids.end(), [](pid_t pid) { return !processGone(pid); }));
    }

    // The "Tag" arguments of the commands plug-in `pid` ran, in the order it ran them.
    std::vector<std::string> commandsRun(pid_t pid) const
    {
        std::vector<std::string> tags;
        std::ifstream file(mReports + "/commands-" + std::to_string(pid) + ".txt");
        for (std::string line; std::getline(file, line);)
            tags.push_back(line);
        return tags;
    }

    // A qnd client that leaves once it has sent: exits after its time-out, unanswered or not.
    pid_t spawnSend(const std::string& path, const std::string& name, const std::string& seconds,
                    const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> args = {"qnd", "send", "-t", seconds, "-p", path, "TestTinto", name};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return spawn(QND_CLIENT_PATH, args, clientEnvironment(),
                     mFolder + "/send-" + std::to_string(mChildren.size()) + ".txt");
    }

    bool reap(pid_t child, double seconds)
    {
        int status = 0;
        const bool done = runUntil(seconds, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
        if (done)
            mChildren.erase(std::find(mChildren.begin(), mChildren.end(), child));
        return done;
    }

    std::vector<pid_t> mChildren;
    std::unique_ptr<Answers> mAnswers;
};

} // namespace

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

// A plug-in killed twenty times with a command in flight: that command is answered by the
// daemon with the not-available code, the commands sent while the instrument waits to be
// attached again are answered by the next plug-in, and nothing is answered twice.
TEST_F(ServiceUnderFaults, EveryCommandOfAKilledPluginIsAnsweredOnce)
{
    constexpr int kKills = 20;
    startService({"QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "HOLD2");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    auto first = send(path, "Status", 20);
    ASSERT_TRUE(first) << qnddLog();
    pid_t plugin = AnsweringProcess(first->message);
    ASSERT_GT(plugin, 0);

    std::vector<std::string> tickets;
    for (int round = 0; round < kKills; ++round) {
        // Killed once running: a plug-in that ends during its launch is a failed launch.
        ASSERT_TRUE(waitForLogCount("child is running, plugin launched ok", round + 1)) << qnddLog();
        const std::string slow = sendAsync(path, "TestSlow");
        ASSERT_TRUE(waitForLogCount("'TestSlow' cmd came in", round + 1)) << qnddLog();
        ASSERT_EQ(::kill(plugin, SIGKILL), 0);
        ASSERT_TRUE(waitForLogCount("will try and reboot plugin", round + 1)) << qnddLog();
        const std::string waiting[] = {sendAsync(path, "Status"), sendAsync(path, "Status")};
        ASSERT_TRUE(runUntil(30,
                             [&] {
                                 return answers().count(slow) && answers().count(waiting[0]) &&
                                        answers().count(waiting[1]);
                             }))
            << "round " << round << "\n"
            << qnddLog();
        const CommandAnswer lost = answers().byTicket[slow][0];
        EXPECT_EQ(lost.code, 23);
        EXPECT_EQ(lost.message, "the instrument's plug-in ended before it answered");
        const pid_t next = AnsweringProcess(answers().byTicket[waiting[0]][0].message);
        for (const std::string& ticket : waiting) {
            EXPECT_EQ(answers().byTicket[ticket][0].code, 0);
            EXPECT_EQ(AnsweringProcess(answers().byTicket[ticket][0].message), next);
        }
        ASSERT_GT(next, 0);
        ASSERT_NE(next, plugin);
        plugin = next;
        tickets.push_back(slow);
        tickets.insert(tickets.end(), std::begin(waiting), std::end(waiting));
    }
    // Longer than the slow command takes: a late answer would have come by now.
    runUntil(4, [] { return false; });
    for (const std::string& ticket : tickets)
        EXPECT_EQ(answers().count(ticket), 1u) << ticket;
}

// The daemon killed and started again five times under a running watch: each time the watch
// sees the instrument again without anyone polling. An instrument unplugged while the daemon
// was away leaves the watch's records.
TEST_F(ServiceUnderFaults, AWatchSeesTheInstrumentAgainAfterEveryDaemonRestart)
{
    startService();
    const std::string path = attach("ColorTinto", "HOLD3");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    const std::string output = mFolder + "/watch.txt";
    spawn(QND_CLIENT_PATH, {"qnd", "watch"}, clientEnvironment(), output);
    ASSERT_TRUE(runUntil(20, [&] { return Contains(ReadWholeFile(output), "status TestTinto"); }))
        << ReadWholeFile(output) << qnddLog();

    for (int restart = 0; restart < 5; ++restart) {
        const std::size_t seen = Count(ReadWholeFile(output), "status TestTinto");
        restartDaemon();
        ASSERT_TRUE(runUntil(120, [&] { return Count(ReadWholeFile(output), "status TestTinto") > seen; }))
            << "restart " << restart << "\n"
            << ReadWholeFile(output) << qnddLog();
    }
    EXPECT_EQ(Count(ReadWholeFile(output), "close TestTinto"), 0u);

    restartDaemon([&] { EXPECT_EQ(usbsim({"detach", path}).first, 0); });
    EXPECT_TRUE(runUntil(30, [&] { return Contains(ReadWholeFile(output), "close TestTinto"); }))
        << ReadWholeFile(output) << qnddLog();
}

// A process the daemon did not launch announces itself as the instrument's plug-in (the test
// plug-in, started by this test): its record and its answers never reach a client; the
// plug-in the daemon launches answers.
TEST_F(ServiceUnderFaults, AProcessThatCallsItselfThePluginIsNotBelieved)
{
    startService();
    const std::string path = attach("ColorTinto", "HOLD4");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));

    struct Records
    {
        std::set<long> pids;
        static void Device(void* context, QNDeviceRef device, int)
        {
            auto pid = static_cast<QNNumberRef>(__QNDynamicCastHelper(
                QNDeviceGetAttributeForKey(device, QNConstStringCreateWithCString("DeviceProcessPID")),
                "QNNumberRef"));
            if (pid)
                static_cast<Records*>(context)->pids.insert(static_cast<long>(QNNumberGetInteger(pid)));
        }
    } records;
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    QNDeviceCenterRegisterDeviceObserver(center, &records, nullptr, &Records::Device);

    std::vector<std::string> environment = clientEnvironment();
    environment.push_back("QND_LOCK_DIR=" + mFolder + "/locks");
    environment.push_back("QND_TEST_PLUGIN_REPORT=" + mReports);
    const pid_t impostor =
        spawn(QNDD_PATH, {"ColorTinto", "-plugin", QND_TEST_PLUGIN_BUNDLE, "-device", path}, environment,
              mFolder + "/impostor.txt");
    ASSERT_TRUE(waitForLog("is not the plug-in started for " + path)) << qnddLog();

    const std::string ticket = sendAsync(path, "Status");
    ASSERT_TRUE(runUntil(20, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    runUntil(1, [] { return false; });
    ASSERT_EQ(answers().count(ticket), 1u);
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0);
    const pid_t plugin = AnsweringProcess(answer.message);
    EXPECT_GT(plugin, 0);
    EXPECT_NE(plugin, impostor);
    EXPECT_EQ(records.pids.count(impostor), 0u);
    EXPECT_TRUE(Contains(qnddLog(), "only the daemon and plug-ins post it")) << qnddLog();
    QNDeviceCenterUnregisterDeviceObserver(center, &records, nullptr);
}

// A command sent while the daemon stops a plug-in that is slow to end: the stopping plug-in
// never sees it; the next plug-in answers it, once.
TEST_F(ServiceUnderFaults, ACommandSentDuringASlowStopIsAnsweredOnceByOneProcess)
{
    startService();
    const std::string path = attach("ColorTinto", "ONCE1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    // Another client starts the plug-in, tells it to end slowly, and leaves: the stop begins.
    const pid_t client = spawnSend(path, "TestLinger", "20");
    // It ends by its own time-out at the latest; a loaded machine adds its start and launch.
    ASSERT_TRUE(reap(client, 120)) << qnddLog();
    ASSERT_EQ(pluginProcesses().size(), 1u);
    const pid_t stopping = pluginProcesses()[0];
    ASSERT_TRUE(waitForLog("connected clients is empty, need to shut down instance")) << qnddLog();
    ASSERT_FALSE(processGone(stopping));

    const std::string ticket = sendAsync(path, "Status", {{"Tag", "during-stop"}});
    ASSERT_TRUE(runUntil(30, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    // Longer than the stopping plug-in lingers: a second answer would have come by now.
    ASSERT_TRUE(runUntil(10, [&] { return processGone(stopping); }));
    runUntil(1, [] { return false; });
    ASSERT_EQ(answers().count(ticket), 1u) << qnddLog();
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0) << answer.message;
    EXPECT_NE(AnsweringProcess(answer.message), stopping);
    EXPECT_TRUE(commandsRun(stopping) == std::vector<std::string>{""});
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

// A client that sends while the plug-in stops and leaves before it is answered starts nothing:
// its command is dropped, and no plug-in runs a stop time-out later.
TEST_F(ServiceUnderFaults, AClientThatSendsDuringAStopAndLeavesLeavesNoPluginRunning)
{
    startService({"QND_PLUGIN_STOP_TIMEOUT=3"});
    const std::string path = attach("ColorTinto", "ONCE2");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    const pid_t first = spawnSend(path, "TestLinger", "20");
    // It ends by its own time-out at the latest; a loaded machine adds its start and launch.
    ASSERT_TRUE(reap(first, 120)) << qnddLog();
    ASSERT_TRUE(waitForLog("connected clients is empty, need to shut down instance")) << qnddLog();
    // A client that sends at once, with no look-up first, and is gone once the daemon has its
    // command: before the stopping plug-in has ended.
    const pid_t leaving = spawn(QND_REMOTE_PEER_PATH, {"remote_peer", "early", "TestTinto", path, "Status"},
                                clientEnvironment(), mFolder + "/leaving.txt");
    ASSERT_TRUE(waitForLog("'Status' cmd came in")) << qnddLog();
    ::kill(leaving, SIGKILL);
    ASSERT_TRUE(reap(leaving, 20));
    ASSERT_TRUE(runUntil(20, [&] { return livePluginProcesses() == 0; })) << qnddLog();
    runUntil(4, [&] { return livePluginProcesses() != 0; });
    EXPECT_EQ(livePluginProcesses(), 0u) << qnddLog();
    EXPECT_EQ(pluginProcesses().size(), 1u);
}

// The hub drops the connection of a plug-in that stopped reading: the daemon ends that
// plug-in before the instrument gets another, so no two ever serve it at once.
TEST_F(ServiceUnderFaults, APluginWhoseConnectionIsDroppedIsEndedBeforeAnotherStarts)
{
    startService({"QND_CLIENT_QUEUE_LIMIT=1000000", "QND_PLUGIN_STOP_TIMEOUT=2", "QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "ONCE3");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(center, kEventSeconds));
    auto first = send(path, "Status", 20);
    ASSERT_TRUE(first) << qnddLog();
    const pid_t stuck = AnsweringProcess(first->message);
    ASSERT_GT(stuck, 0);
    ASSERT_EQ(::kill(stuck, SIGSTOP), 0);

    std::size_t mostAlive = 0;
    auto watch = [&] {
        mostAlive = std::max(mostAlive, livePluginProcesses());
        return false;
    };
    const std::string filler(16000, 'x');
    QNStringRef name = QNConstStringCreateWithCString("Filler");
    QNStringRef text = QNStringCreateWithCString(filler.c_str());
    for (int i = 0; i < 6000; ++i) {
        QNDeviceCenterPostSimpleMessage(center, name, text);
        if (i % 2 == 1)
            runUntil(0.01, watch);
        if (i % 40 == 39 && Contains(qnddLog(), "dropping client"))
            break;
    }
    QNRelease(text);
    ASSERT_TRUE(waitForLog("dropping client")) << qnddLog();

    // A command meanwhile waits for the next plug-in, which starts only once the stuck one ended.
    const std::string ticket = sendAsync(path, "Status");
    ASSERT_TRUE(runUntil(40, [&] {
        watch();
        return answers().count(ticket) != 0;
    })) << qnddLog();
    ::kill(stuck, SIGCONT);
    EXPECT_TRUE(processGone(stuck));
    EXPECT_EQ(mostAlive, 1u);
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0) << answer.message;
    EXPECT_NE(AnsweringProcess(answer.message), stuck);
}

// Two clients' commands for an instrument whose plug-in is starting run in the order the hub
// received them, the one that started the launch first.
TEST_F(ServiceUnderFaults, TwoClientsCommandsDuringALaunchRunInSendOrder)
{
    startService({"QND_LAUNCH_VERIFY=3"});
    const std::string path = attach("ColorTinto", "ONCE4");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    const std::string first = sendAsync(path, "Status", {{"Tag", "first"}});
    // The plug-in is up and on the hub, its launch not over yet: the other client sends at once
    // (no look-up first, which a loaded machine could make last beyond the launch).
    ASSERT_TRUE(waitForLog("[DeviceServiceManager::pluginSocketConnected]")) << qnddLog();
    const pid_t second =
        spawn(QND_REMOTE_PEER_PATH, {"remote_peer", "early", "TestTinto", path, "Status", "Tag=second"},
              clientEnvironment(), mFolder + "/second.txt");
    ASSERT_TRUE(reap(second, 120)) << qnddLog();
    EXPECT_TRUE(Contains(ReadWholeFile(mFolder + "/second.txt"), "response Status 0"))
        << ReadWholeFile(mFolder + "/second.txt");
    ASSERT_TRUE(runUntil(20, [&] { return answers().count(first) != 0; })) << qnddLog();
    ASSERT_EQ(pluginProcesses().size(), 1u);
    EXPECT_EQ(commandsRun(pluginProcesses()[0]), (std::vector<std::string>{"first", "second"}));
}

// A plug-in that ends in the middle of a chart: the client gets the rows done and then a
// closing error, so it never waits for rows that cannot come.
TEST_F(ServiceUnderFaults, APluginKilledMidChartEndsTheChartWithAnError)
{
    startService({"QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "ONCE5");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    const std::string chart = sendAsync(path, "TestChart", {{"Rows", "3"}});
    ASSERT_TRUE(runUntil(20, [&] { return answers().count(chart) == 2; })) << qnddLog();
    const pid_t plugin = AnsweringProcess(answers().byTicket[chart][0].message);
    ASSERT_GT(plugin, 0);
    ASSERT_EQ(::kill(plugin, SIGKILL), 0);
    ASSERT_TRUE(runUntil(20, [&] { return answers().count(chart) == 3; })) << qnddLog();
    const CommandAnswer closing = answers().byTicket[chart][2];
    EXPECT_EQ(closing.code, 23);
    EXPECT_EQ(closing.message, "the instrument's plug-in ended before it answered");
}

// A plug-in killed twenty times, at varying moments after it answered: every time its
// instrument is attached again within the restart delay and a launch, and the next command
// is answered by a new plug-in.
TEST_F(ServiceUnderFaults, AKilledPluginsInstrumentIsAttachedAgainEveryTime)
{
    constexpr int kKills = 20;
    startService({"QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "ONCE6");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    int attached = 0;
    pid_t previous = 0;
    for (int round = 0; round < kKills; ++round) {
        auto answer = send(path, "Status", 20);
        ASSERT_TRUE(answer) << "round " << round << "\n" << qnddLog();
        const pid_t plugin = AnsweringProcess(answer->message);
        ASSERT_GT(plugin, 0) << answer->message;
        ASSERT_NE(plugin, previous);
        previous = plugin;
        const std::size_t before = notices().size();
        runUntil(0.03 * (round % 5), [] { return false; });
        ASSERT_EQ(::kill(plugin, SIGKILL), 0);
        const double killed = QuenraDevice::GetSeconds();
        // Gone (a disconnect notice), then back (a connect notice): 1 s of restart delay and
        // a launch's worth of time on a loaded machine.
        if (runUntil(15, [&] { return notices().size() >= before + 2; }) &&
            Contains(notices()[before + 1], "Device Connected"))
            ++attached;
        std::cout << "round " << round << ": attached again after " << QuenraDevice::GetSeconds() - killed
                  << " s\n";
    }
    EXPECT_EQ(attached, kKills) << qnddLog();
}

// The USB bus server killed while commands for its instrument are in flight, eight times, at
// four moments: while the plug-in is being launched; while it runs a command and lingers,
// more commands sent during its stop, the bus server back before it has ended; while it runs
// a command and ends at once; the same as the second without the early return. Every command is answered once
// (an error answer is fine) long before its time-out, no plug-in runs on, and once the bus
// server is back with the instrument on it, the instrument is served again.
TEST_F(ServiceUnderFaults, CommandsInFlightWhenTheBusServerDiesAreAnswered)
{
    // In this order: a launch needs an instrument whose plug-in the last cycle ended.
    enum Moment
    {
        kLaunching,
        kBackDuringStop,
        kRunning,
        kStopping,
        kMoments
    };
    constexpr int kCycles = 2 * kMoments;
    // Launches long enough for the bus server to die during one on a loaded machine.
    startService({"QND_LAUNCH_VERIFY=2", "QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "BUS1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    auto connected = [&] { return Count(ReadWholeFile(mReports + "/notices.txt"), "Device Connected"); };
    auto busBack = [&] {
        mUsbSim = std::make_unique<QuenraDevice::Testing::UsbSimProcess>(QND_USBSIM_PATH, mFolder);
        ASSERT_TRUE(mUsbSim->ready());
        ASSERT_EQ(attach("ColorTinto", "BUS1"), path);
    };

    std::vector<std::string> tickets;
    double longest = 0;
    int killedDuringLaunch = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const Moment moment = static_cast<Moment>(cycle % kMoments);
        const bool lingers = moment == kStopping || moment == kBackDuringStop;
        std::vector<std::string> inFlight;
        const std::size_t launches = Count(qnddLog(), "Need to launch instance");
        const std::size_t launched = Count(qnddLog(), "child is running, plugin launched ok");
        if (moment == kLaunching) {
            inFlight.push_back(sendAsync(path, "Status"));
            ASSERT_TRUE(waitForLogCount("Need to launch instance", launches + 1)) << qnddLog();
            inFlight.push_back(sendAsync(path, "TestSlow"));
        } else {
            auto first = send(path, lingers ? "TestLinger" : "Status", 30);
            ASSERT_TRUE(first) << "cycle " << cycle << "\n" << qnddLog();
            ASSERT_EQ(first->code, 0) << first->message;
            const std::size_t slow = Count(qnddLog(), "'TestSlow' cmd came in");
            inFlight.push_back(sendAsync(path, "TestSlow"));
            ASSERT_TRUE(waitForLogCount("'TestSlow' cmd came in", slow + 1)) << qnddLog();
        }

        const std::size_t before = connected();
        const std::size_t stops = Count(qnddLog(), "still runs, ending it first");
        mUsbSim->stop(SIGKILL);
        const double killed = QuenraDevice::GetSeconds();
        if (moment == kLaunching && Count(qnddLog(), "child is running, plugin launched ok") == launched)
            ++killedDuringLaunch;
        inFlight.push_back(sendAsync(path, "Status"));
        if (lingers) {
            // Sent while the daemon ends the plug-in of the instrument that went.
            ASSERT_TRUE(waitForLogCount("still runs, ending it first", stops + 1)) << qnddLog();
            inFlight.push_back(sendAsync(path, "Status"));
            if (moment == kBackDuringStop) {
                busBack();
                inFlight.push_back(sendAsync(path, "Status"));
            }
        }
        ASSERT_TRUE(runUntil(20,
                             [&] {
                                 return std::all_of(
                                     inFlight.begin(), inFlight.end(),
                                     [&](const std::string& t) { return answers().count(t) != 0; });
                             }))
            << "cycle " << cycle << "\n"
            << qnddLog();
        longest = std::max(longest, QuenraDevice::GetSeconds() - killed);
        tickets.insert(tickets.end(), inFlight.begin(), inFlight.end());
        if (moment != kBackDuringStop) {
            ASSERT_TRUE(runUntil(10, [&] { return livePluginProcesses() == 0; })) << qnddLog();
            busBack();
        }
        // The instrument on the bus server again, at the same place, is served again.
        ASSERT_TRUE(runUntil(20, [&] { return connected() > before; })) << "cycle " << cycle << "\n"
                                                                        << qnddLog();
    }
    auto last = send(path, "Status", 30);
    ASSERT_TRUE(last) << qnddLog();
    EXPECT_EQ(last->code, 0) << last->message;
    EXPECT_EQ(livePluginProcesses(), 1u);
    // Longer than a slow command takes: a late second answer would have come by now.
    runUntil(4, [] { return false; });
    for (const std::string& ticket : tickets) {
        ASSERT_EQ(answers().count(ticket), 1u) << ticket;
        const CommandAnswer& answer = answers().byTicket[ticket][0];
        // The instrument goes with the bus server: what waited for its plug-in is answered as
        // the departure, the rest as the daemon's own refusals.
        if (answer.code == QuenraDevice::kDepartedCode) {
            EXPECT_EQ(answer.message, QuenraDevice::kDepartedMessage);
        } else if (answer.code != 0) {
            EXPECT_EQ(answer.code, 23) << answer.message;
        }
    }
    std::cout << "bus server killed " << kCycles << " times: " << tickets.size()
              << " commands in flight, all answered, the last " << longest << " s after the kill; "
              << killedDuringLaunch << " of " << kCycles / kMoments << " kills during a launch\n";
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

// Two instruments of one name, both with running plug-ins: a command that gives the name and
// no path is answered once, at once, with the paths to choose from, and neither runs it.
TEST_F(ServiceUnderFaults, ANameTwoRunningInstrumentsShareIsAnsweredOnceAndRunByNeither)
{
    startService();
    const std::string first = attach("ColorTinto", "SHARED1");
    const std::string second = attach("ColorTinto", "SHARED2");
    ASSERT_TRUE(waitForNotices(2)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    std::vector<pid_t> plugins;
    for (const std::string& path : {first, second}) {
        const auto answer = send(path, "Status", kEventSeconds);
        ASSERT_TRUE(answer) << qnddLog();
        plugins.push_back(AnsweringProcess(answer->message));
        ASSERT_GT(plugins.back(), 0);
    }

    const std::string ticket = sendByName("TestTinto", "TestNamed", "shared");
    ASSERT_TRUE(runUntil(kEventSeconds, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    // Each plug-in answers in the order it takes commands: once both have answered a later
    // one, an execution of the shared one would have been answered too.
    for (const std::string& path : {first, second})
        ASSERT_TRUE(send(path, "Status", kEventSeconds)) << qnddLog();
    EXPECT_EQ(answers().count(ticket), 1u);
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 23);
    EXPECT_TRUE(Contains(answer.message, "several instruments are named TestTinto")) << answer.message;
    EXPECT_TRUE(Contains(answer.message, first) && Contains(answer.message, second)) << answer.message;
    for (pid_t plugin : plugins) {
        const std::vector<std::string> run = commandsRun(plugin);
        EXPECT_EQ(std::count(run.begin(), run.end(), "shared"), 0) << "plug-in " << plugin;
    }
}

// One instrument of a name, its plug-in not running: a command that gives the name and no
// path starts its plug-in and is answered by it, once.
TEST_F(ServiceUnderFaults, ANameOneIdleInstrumentHasStartsItsPluginAndIsAnswered)
{
    startService();
    const std::string path = attach("ColorTinto", "IDLE1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    const double sent = QuenraDevice::GetSeconds();
    const std::string ticket = sendByName("TestTinto", "TestNamed", "idle");
    ASSERT_TRUE(runUntil(kEventSeconds, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    std::cerr << "answered " << QuenraDevice::GetSeconds() - sent << " s after it was sent\n";
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0) << answer.message;
    const pid_t plugin = AnsweringProcess(answer.message);
    ASSERT_GT(plugin, 0) << answer.message;
    // A later command of the plug-in has been answered: a second answer would have come.
    ASSERT_TRUE(send(path, "Status", kEventSeconds)) << qnddLog();
    EXPECT_EQ(answers().count(ticket), 1u);
    const std::vector<std::string> run = commandsRun(plugin);
    EXPECT_EQ(std::count(run.begin(), run.end(), "idle"), 1);
}

// qndd killed while its plug-in sends a large download, the plug-in living on a few seconds
// (as one finishing its work does), and started again at once: the next command starts no
// plug-in while the old one runs, and is answered 0 by the new one.
TEST_F(ServiceUnderFaults, ADaemonRestartedAtOnceStartsNoSecondPluginForAnInstrument)
{
    startService();
    const std::string path = attach("ColorTinto", "AGAIN1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    const auto outlive = send(path, "TestOutlive", kEventSeconds);
    ASSERT_TRUE(outlive) << qnddLog();
    const pid_t old = AnsweringProcess(outlive->message);
    ASSERT_GT(old, 0);

    sendAsync(path, "Download", {{"Bytes", "6000000"}});
    ASSERT_TRUE(waitForLog("'Download' cmd came in")) << qnddLog();
    restartDaemon();
    const std::string ticket = sendAsync(path, "Status");
    // The new daemon's launch waits for the old plug-in (a launch that does not wait answers
    // meanwhile); once the old one has ended, it goes on.
    const std::string waits = "the instrument's previous plug-in has not let go of it yet";
    ASSERT_TRUE(runUntil(kEventSeconds, [&] {
        return Contains(qnddLog(), waits) || answers().count(ticket);
    })) << qnddLog();
    EXPECT_TRUE(Contains(qnddLog(), waits));
    const double waiting = QuenraDevice::GetSeconds();
    std::ofstream(mReports + "/outlive-end") << "end\n";
    ASSERT_TRUE(runUntil(kEventSeconds, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    std::cerr << "answered " << QuenraDevice::GetSeconds() - waiting
              << " s after the old plug-in was let end\n";
    const CommandAnswer next = answers().byTicket[ticket][0];
    EXPECT_EQ(next.code, 0) << next.message;
    const pid_t plugin = AnsweringProcess(next.message);
    EXPECT_GT(plugin, 0) << next.message;
    EXPECT_NE(plugin, old);
    EXPECT_TRUE(runUntil(kEventSeconds, [&] { return processGone(old); }));
    // Each plug-in noted at its start which others for the instrument still ran.
    for (const TestPluginReport& report : ReadTestPluginReports(mReports))
        EXPECT_EQ(report["alongside"], "") << "a plug-in started while another for " << path << " ran";
}

// A plug-in killed while it starts, its instrument fine: the command that waited for it is
// not refused; the plug-in is launched once more and answers it.
TEST_F(ServiceUnderFaults, APluginKilledDuringItsLaunchIsLaunchedOnceMoreForWhatWaits)
{
    // The launch settles long enough for this test to see the plug-in start and kill it first.
    startService({"QND_LAUNCH_SETTLE=10"});
    const std::string path = attach("ColorTinto", "KILLED1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    const std::string ticket = sendAsync(path, "Status");
    ASSERT_TRUE(runUntil(kEventSeconds, [&] { return !pluginProcesses().empty(); })) << qnddLog();
    const pid_t first = pluginProcesses().front();
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    ASSERT_TRUE(runUntil(2 * kEventSeconds, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0) << answer.message;
    const pid_t second = AnsweringProcess(answer.message);
    EXPECT_GT(second, 0) << answer.message;
    EXPECT_NE(second, first);
    EXPECT_TRUE(Contains(qnddLog(), "was killed during its launch")) << qnddLog();
}
