// The plug-in host mode of qndd, run as its own process with the test plug-in.

#include "QuenraDevice/Testing/TestPluginReport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Forks a child that runs qndd from QNDD_PATH with exactly these arguments and this environment.
// Returns the child's exit code, or -1 if it did not exit normally, for example when a signal
// killed it.
int RunHost(std::vector<std::string> args, const std::vector<std::string>& environment)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        // execve takes mutable char pointers, so pointers into the copied strings are collected
        // and the list ends with the required null.
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        std::vector<std::string> env = environment;
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(QNDD_PATH, argv.data(), envp.data());
        // Reached only if execve failed. _exit skips the parent's atexit handlers and stdio
        // flushing inside the child, and the code 127 marks the failed exec.
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PluginHost : public ::testing::Test
{
protected:
    void SetUp() override { mFolder = MakeReportFolder(); }
    void TearDown() override { RemoveFolder(mFolder); }
    std::vector<std::string> environment(const std::string& mode) const
    {
        // The test plug-in writes its reports into the per-test folder and behaves as the mode
        // says. The configuration is pointed at the empty /dev/null.
        return {"QND_TEST_PLUGIN_REPORT=" + mFolder, "QND_TEST_PLUGIN_MODE=" + mode, "QND_LOG_DIR=" + mFolder,
                "QND_CONFIG=/dev/null"};
    }
    std::string mFolder;
};

} // namespace

TEST_F(PluginHost, EntryGetsItsArgumentsAndItsResultIsTheExitCode)
{
    struct Case
    {
        std::vector<std::string> args;
        int count;
        std::string sid;
    };
    const std::string bundle = QND_TEST_PLUGIN_BUNDLE;
    const std::vector<Case> cases = {
        {{"Tinto", "-plugin", bundle, "-device", "/sys/devices/usb1/1-2", "-sid", "abc"}, 3, "abc"},
        {{"Tinto", "-plugin", bundle, "-device", "/sys/devices/usb1/1-2"}, 2, "(null)"},
        {{"Tinto", "-plugin", bundle, "-device", "/sys/devices/usb1/1-2", "-sid"}, 2, "(null)"},
        // The sid flag's own text is not examined.
        {{"Tinto", "-plugin", bundle, "-device", "/sys/devices/usb1/1-2", "whatever", "xyz"}, 3, "xyz"},
    };
    for (const Case& test : cases) {
        // Each case gets a fresh folder, so its report is the only one read back.
        RemoveFolder(mFolder);
        mFolder = MakeReportFolder();
        // Mode exit:7 makes the plug-in entry return 7, and the host must pass that on as its own
        // exit code.
        EXPECT_EQ(RunHost(test.args, environment("exit:7")), 7);
        const auto reports = ReadTestPluginReports(mFolder);
        ASSERT_EQ(reports.size(), 1u);
        // count is how many arguments the entry received: 3 when a sid follows, 2 otherwise. A
        // trailing -sid with no value gives none, which is reported as (null).
        EXPECT_EQ(reports[0]["count"], std::to_string(test.count));
        EXPECT_EQ(reports[0]["arg0"], "/sys/devices/usb1/1-2");
        EXPECT_EQ(reports[0]["arg1"], bundle);
        EXPECT_EQ(reports[0]["arg2"], test.sid);
    }
}

TEST_F(PluginHost, FailuresExitWithOneWithoutRunningThePlugin)
{
    const std::string bundle = QND_TEST_PLUGIN_BUNDLE;
    // Flags are matched exactly, including case and a trailing space. A missing bundle path or a
    // plain folder also fails.
    const std::vector<std::vector<std::string>> cases = {
        {"Tinto", "-Plugin", bundle, "-device", "/p"},
        {"Tinto", "-plugin ", bundle, "-device", "/p"},
        {"Tinto", "-plugin", bundle, "-Device", "/p"},
        {"Tinto", "-plugin", mFolder + "/Missing.qndevice", "-device", "/p"},
        // A folder that is no bundle.
        {"Tinto", "-plugin", mFolder, "-device", "/p"},
    };
    for (const auto& args : cases)
        EXPECT_EQ(RunHost(args, environment("exit:7")), 1) << args[1] << " " << args[2];
    // No report at all shows the plug-in entry never ran in any case.
    EXPECT_TRUE(ReadTestPluginReports(mFolder).empty());
}
