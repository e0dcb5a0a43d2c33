#include "DaemonEntry.h"

#include "QuenraDevice/Testing/RunProgram.h"
#include "QuenraDevice/Testing/TestFolder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using QuenraDevice::Testing::RunProgram;

int RunQndd(std::vector<std::string> args)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(QNDD_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DaemonEntry, ModeByArgumentCount)
{
    EXPECT_EQ(qndd::ModeForArgumentCount(1), qndd::RunMode::Server);
    for (int argc : {2, 3, 4})
        EXPECT_EQ(qndd::ModeForArgumentCount(argc), qndd::RunMode::Invalid) << argc;
    EXPECT_EQ(qndd::ModeForArgumentCount(5), qndd::RunMode::PluginHost);
    EXPECT_EQ(qndd::ModeForArgumentCount(8), qndd::RunMode::PluginHost);
}

TEST(DaemonEntry, OneToThreeArgumentsExitWithOneAndSayWhy)
{
    EXPECT_EQ(RunQndd({"qndd", "-plugin"}), 1);
    EXPECT_EQ(RunQndd({"qndd", "-plugin", "/b", "-device"}), 1);
    auto [status, said] = RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", QNDD_PATH, "--verbose"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "qndd: unexpected argument \"--verbose\"; usage: qndd [--help | --version]\n");
}

// A setting that is no value of its kind stops the daemon before it serves anything, with
// the setting named, rather than letting it run on the default unseen.
TEST(DaemonEntry, ASettingThatIsNoValueOfItsKindIsRefused)
{
    const std::pair<const char*, const char*> cases[] = {
        {"QND_HUB_PORT=abc", "qndd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n"},
        {"QND_HUB_PORT=70000", "qndd: QND_HUB_PORT=\"70000\" is not a port number (1 to 65535)\n"},
        {"QND_MAX_CLIENTS=many",
         "qndd: QND_MAX_CLIENTS=\"many\" is not a number of connections (1 or more)\n"},
        {"QND_USER_COMMANDS_PER_SECOND=-1",
         "qndd: QND_USER_COMMANDS_PER_SECOND=\"-1\" is not a whole number (0: no limit)\n"},
        {"QND_RATE_LIMIT_SECONDS=0",
         "qndd: QND_RATE_LIMIT_SECONDS=\"0\" is not a number of seconds above 0\n"},
        {"QND_PACKET_STALL_SECONDS=soon",
         "qndd: QND_PACKET_STALL_SECONDS=\"soon\" is not a number of seconds above 0\n"},
    };
    const QuenraDevice::Testing::TestFolder folder("qndd-settings");
    ASSERT_FALSE(folder.path().empty());
    for (const auto& [setting, says] : cases) {
        SCOPED_TRACE(setting);
        // The start delay is not waited out first: the refusal comes at once.
        auto [status, said] = RunProgram(
            "/bin/sh", {"-c", "exec \"$0\" 2>&1", QNDD_PATH},
            {setting, "QND_START_DELAY=60", "QND_LOG_DIR=" + folder.path(), "QND_CONFIG=" + folder / "none"});
        EXPECT_EQ(status, qndd::kBadSettingsExitCode);
        EXPECT_EQ(said, says);
    }
}

TEST(DaemonEntry, PluginHostFlagsAreExact)
{
    const char* good[] = {"name", "-plugin", "/x/z6d2.qndevice", "-device", "/sys/devices/usb1/1-2"};
    auto args = qndd::ParsePluginHostArguments(5, good);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->hardwarePath, "/sys/devices/usb1/1-2");
    EXPECT_TRUE(args->sid.empty());

    const char* withSid[] = {"name", "-plugin", "/b", "-device", "/p", "-sid", "abc"};
    args = qndd::ParsePluginHostArguments(7, withSid);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->sid, "abc");
    const char* sidFlagOnly[] = {"name", "-plugin", "/b", "-device", "/p", "-sid"};
    args = qndd::ParsePluginHostArguments(6, sidFlagOnly);
    ASSERT_TRUE(args);
    EXPECT_TRUE(args->sid.empty());

    for (const char* flag : {"-Plugin", "-plugin ", "plugin"}) {
        const char* bad[] = {"name", flag, "/b", "-device", "/p"};
        EXPECT_FALSE(qndd::ParsePluginHostArguments(5, bad)) << flag;
    }
    const char* badDevice[] = {"name", "-plugin", "/b", "-Device", "/p"};
    EXPECT_FALSE(qndd::ParsePluginHostArguments(5, badDevice));
    EXPECT_EQ(RunQndd({"name", "-Plugin", "/b", "-device", "/p"}), 1);
}

TEST(DaemonEntry, PluginHostAppName)
{
    EXPECT_EQ(qndd::PluginHostAppName("/usr/lib/qnd/plugins/z6d2.qndevice"), "z6d2.qndevice-plugin");
    EXPECT_EQ(qndd::PluginHostAppName("C:\\p\\kl450.qndevice"), "kl450.qndevice-plugin");
    EXPECT_EQ(qndd::PluginHostAppName("bare"), "bare-plugin");
}

} // namespace
