#include "DaemonEntry.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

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

TEST(DaemonEntry, OneToThreeArgumentsExitWithOne)
{
    EXPECT_EQ(RunQndd({"qndd", "-plugin"}), 1);
    EXPECT_EQ(RunQndd({"qndd", "-plugin", "/b", "-device"}), 1);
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
