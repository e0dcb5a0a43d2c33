// The service under faults: plug-ins killed while they run a command, in the middle of a
// chart, after they answered and during their launch. What they took is answered once and
// their instrument is attached again.

#include "ServiceUnderFaults.h"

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
