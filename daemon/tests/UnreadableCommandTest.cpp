// A command that cannot be read, sent through qndd to an instrument whose plug-in the daemon
// runs: the daemon, the one process it could reach, answers it with 13.

#include "NextAnswer.h"
#include "QuenraDevice/Testing/HandPlist.h"
#include "QuenraDevice/Testing/RawClient.h"
#include "QuenraDevice/Testing/ServiceFixture.h"

#include "QuenraDevice/QNData.h"

using QuenraDevice::Testing::CommandWithArguments;
using QuenraDevice::Testing::HandPlist;

TEST_F(ServiceFixture, AnUnreadableCommandIsAnsweredOnceWith13)
{
    startService();
    const std::string path = attach("ColorTinto", "E2E13");
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();

    RawClient raw(mPort);
    ASSERT_TRUE(raw.connected());
    const std::string identifier = std::to_string(getpid()) + "-unreadable";
    raw.sendAck(1, identifier, "unreadable");
    // Invalid UTF-8 in an argument, then Arguments that are no dictionary.
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                   CommandWithArguments(
                       identifier, "TestTinto", path,
                       [](HandPlist& p) {
                           return p.dictionary({{p.text("Mode"), p.add(std::string("\x52\xC3\x28", 3))}});
                       },
                       "t-1"));
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                   CommandWithArguments(
                       identifier, "TestTinto", path, [](HandPlist& p) { return p.text("x"); }, "t-2"));
    std::vector<std::string> answers; // "TICKET CODE MESSAGE"
    while (answers.size() < 2) {
        answers.push_back(NextAnswer(raw, 30));
        ASSERT_FALSE(answers.back().empty()) << qnddLog();
    }
    // In order, each once: the first answer to t-2 comes after the only one to t-1.
    EXPECT_EQ(answers[0].rfind("t-1 13 the command could not be read: ", 0), 0u) << answers[0];
    EXPECT_EQ(answers[1].rfind("t-2 13 the command could not be read: ", 0), 0u) << answers[1];
    EXPECT_NE(answers[1].find("Arguments"), std::string::npos) << answers[1];
    // No plug-in was started for them.
    EXPECT_TRUE(ReadTestPluginReports(mReports).empty());
}

// A command for a path no instrument has is refused from its header: its body, which could
// not be read, is never decoded ("no such instrument", not 13).
TEST_F(ServiceFixture, ACommandForNoInstrumentIsRefusedWithoutReadingItsBody)
{
    startService();
    RawClient raw(mPort);
    ASSERT_TRUE(raw.connected());
    const std::string identifier = std::to_string(getpid()) + "-nobody";
    raw.sendAck(1, identifier, "nobody");
    const std::string path = "/sys/devices/none/9-9";
    raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                   CommandWithArguments(
                       identifier, "TestTinto", path, [](HandPlist& p) { return p.text("x"); }, "n-1"));
    const std::string answer = NextAnswer(raw, kEventSeconds);
    ASSERT_FALSE(answer.empty()) << qnddLog();
    EXPECT_EQ(answer, "n-1 23 no such instrument: the service serves none at " + path);
    EXPECT_EQ(qnddLog().find("could not be read"), std::string::npos) << qnddLog();
}
