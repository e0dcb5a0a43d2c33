// The service under faults: commands that name their instrument by a name two instruments
// share, or by the name of one whose plug-in is not running.

#include "ServiceUnderFaults.h"

// Two instruments of one name, both with running plug-ins, beside one of another model: a
// command that gives the shared name and no path is answered once, at once, with the paths to
// choose from, and neither runs it; one that gives the other model's name alone is answered
// once, by that instrument's plug-in, and the other two never see it.
TEST_F(ServiceUnderFaults, ANameTwoRunningInstrumentsShareIsAnsweredOnceAndRunByNeither)
{
    startService();
    const std::string first = attach("ColorTinto", "SHARED1");
    const std::string second = attach("ColorTinto", "SHARED2");
    const std::string other = attach("z6Pro3", "OTHER1");
    ASSERT_TRUE(waitForNotices(3)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    std::vector<pid_t> plugins;
    for (const std::string& path : {first, second, other}) {
        const auto answer = send(path, "Status", kEventSeconds);
        ASSERT_TRUE(answer) << qnddLog();
        plugins.push_back(AnsweringProcess(answer->message));
        ASSERT_GT(plugins.back(), 0);
    }

    const std::string ticket = sendByName("TestTinto", "TestNamed", "shared");
    const std::string otherTicket = sendByName("TestZ6Pro3", "TestNamed", "other");
    ASSERT_TRUE(runUntil(kEventSeconds, [&] {
        return answers().count(ticket) != 0 && answers().count(otherTicket) != 0;
    })) << qnddLog();
    // Each plug-in answers in the order it takes commands: once all have answered a later
    // one, an execution of either would have been answered too.
    for (const std::string& path : {first, second, other})
        ASSERT_TRUE(send(path, "Status", kEventSeconds)) << qnddLog();
    EXPECT_EQ(answers().count(ticket), 1u);
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 23);
    EXPECT_TRUE(Contains(answer.message, "several instruments are named TestTinto")) << answer.message;
    EXPECT_TRUE(Contains(answer.message, first) && Contains(answer.message, second)) << answer.message;
    EXPECT_FALSE(Contains(answer.message, other)) << answer.message;

    ASSERT_EQ(answers().count(otherTicket), 1u);
    const CommandAnswer otherAnswer = answers().byTicket[otherTicket][0];
    EXPECT_EQ(otherAnswer.code, 0) << otherAnswer.message;
    EXPECT_EQ(AnsweringProcess(otherAnswer.message), plugins[2]) << otherAnswer.message;
    for (std::size_t i = 0; i < plugins.size(); ++i) {
        const std::vector<std::string> run = commandsRun(plugins[i]);
        EXPECT_EQ(std::count(run.begin(), run.end(), "shared"), 0) << "plug-in " << plugins[i];
        EXPECT_EQ(std::count(run.begin(), run.end(), "other"), i == 2 ? 1 : 0) << "plug-in " << plugins[i];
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
