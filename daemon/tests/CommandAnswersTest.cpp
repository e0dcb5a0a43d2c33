// Through qndd and the test plug-in: a command that names no instrument is answered at once,
// and a user's count of commands waiting at an instrument is given back when they end (here:
// by their program's leaving).

#include "NextAnswer.h"
#include "QuenraDevice/Testing/HandPlist.h"
#include "QuenraDevice/Testing/RawClient.h"
#include "QuenraDevice/Testing/ServiceFixture.h"

#include <optional>

using QuenraDevice::Testing::HandPlist;

namespace {

// A command post from `sender` named `name`, for the instrument `deviceName` (none: no name at
// all) at `path` (empty: none), with text `arguments`.
std::string HandCommand(const std::string& sender, const std::string& name,
                        const std::optional<std::string>& deviceName, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& arguments,
                        const std::string& ticket)
{
    HandPlist plist;
    std::vector<std::pair<int, int>> members;
    for (const auto& [key, value] : arguments)
        members.push_back({plist.text(key), plist.text(value)});
    const int argumentsObject = plist.dictionary(members);
    const int receipt = plist.dictionary(
        {{plist.text("ProcessIdentifier"), plist.text(sender)}, {plist.text("Ticket"), plist.text(ticket)}});
    std::vector<std::pair<int, int>> command = {{plist.text("Name"), plist.text(name)},
                                                {plist.text("Arguments"), argumentsObject},
                                                {plist.text("Receipt"), receipt}};
    if (deviceName)
        command.push_back({plist.text("DeviceName"), plist.text(*deviceName)});
    if (!path.empty())
        command.push_back({plist.text("DevicePath"), plist.text(path)});
    const int commandObject = plist.dictionary(command);
    return plist.bytes(plist.dictionary({{plist.text("Kind"), plist.integer(1)},
                                         {plist.text("Sender"), plist.text(sender)},
                                         {plist.text("Command"), commandObject}}));
}

int Count(const std::string& text, const std::string& part)
{
    int count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

} // namespace

// A command that names no instrument reaches no plug-in: without an answer its sender would wait
// for its whole time-out. It is answered 23 with why, the next one too.
TEST_F(ServiceFixture, ACommandNamingNoInstrumentIsAnsweredWithWhy)
{
    startService();
    RawClient raw(mPort);
    ASSERT_TRUE(raw.connected());
    const std::string identifier = std::to_string(getpid()) + "-unnamed";
    raw.sendAck(1, identifier, "unnamed");
    const struct
    {
        const char* what;
        std::optional<std::string> name;
        const char* why;
    } cases[] = {
        {"an empty name", std::string(), "give the instrument's name or its path"},
        // No receiver can read such a name: the daemon, which reads each command's receipt first,
        // answers it.
        {"a NUL in the name", std::string("Test\0Tinto", 10),
         "its device name or path cannot be read: ASCII string holds a NUL or a non-ASCII byte"},
        {"neither name nor path", std::nullopt, "give the instrument's name or its path"},
    };
    int ticket = 0;
    for (const auto& c : cases) {
        const std::string id = "u-" + std::to_string(++ticket);
        raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                       HandCommand(identifier, "Measure", c.name, "", {}, id));
        EXPECT_EQ(NextAnswer(raw, kEventSeconds), id + " 23 the command names no instrument: " + c.why)
            << c.what << "\n"
            << qnddLog();
    }
}

// A program that leaves with commands still at the plug-in gives its user's share back at once:
// its user's next program is served, not told that too many of its commands wait.
TEST_F(ServiceFixture, AProgramThatLeavesGivesItsUsersShareBack)
{
    startService({"QND_USER_COMMANDS_WAITING=4"});
    const std::string path = attach("ColorTinto", "LEFT4");
    ASSERT_FALSE(path.empty());
    std::optional<CommandAnswer> first = send("TestTinto", path, "Ping", {});
    ASSERT_TRUE(first && first->code == 0) << (first ? first->message : "unanswered") << qnddLog();

    const std::string identifier = std::to_string(getpid()) + "-leaving";
    {
        RawClient leaving(mPort);
        ASSERT_TRUE(leaving.connected());
        leaving.sendAck(1, identifier, "leaving");
        // Charts of two rows whose last row never comes: they still wait when their sender goes.
        for (int i = 0; i < 4; ++i)
            leaving.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand,
                               HandCommand(identifier, "TestChart", std::string("TestTinto"), path,
                                           {{"Rows", "2"}}, "chart-" + std::to_string(i)));
        ASSERT_TRUE(runUntil(kEventSeconds, [&] {
            return Count(qnddLog(), "'TestChart' cmd came in from " + identifier) == 4;
        })) << qnddLog();
    }
    ASSERT_TRUE(waitForLog("clientSocketDisconnected] - " + identifier)) << qnddLog();
    std::optional<CommandAnswer> next = send("TestTinto", path, "Ping", {});
    ASSERT_TRUE(next) << qnddLog();
    EXPECT_EQ(next->code, 0) << next->message;
}
