// The plug-in as a process of its own: qndd in plug-in host mode loads the example
// bundle, whose instrument sits on a simulation bus served from this process; a private
// hub carries its posts. Each way the process ends gives its exit code.

#include "PluginTestSupport.h"

#include "qnd/sim/LoopbackModel.h"
#include "qnd/sim/SimServer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

using namespace PluginTestSupport;

namespace {

// Both the status watches and the commands in these tests name the instrument by this device name.
const char* const kDevice = "ExampleDevice";
// -1020 as a process exit status.
constexpr int kExitDeviceNotConnected = -1020 & 0xFF;

// Each test gets its own folder, hub and simulation server with one loopback instrument, then
// forks qndd as a plug-in host against them. exitStatus reaps the child, and TearDown kills
// whatever is still running.
class PluginProcessTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The bus socket, the lock folder and the logs all live here, and environment() points the
        // child at each of them.
        mFolder = MakeFolder();
        ::setenv("QND_CONFIG", "/dev/null", 1);
        mHub = std::make_unique<QnddTestSupport::TestHub>();
        ASSERT_TRUE(mHub->ready());
        // The child reaches this server through QND_USB_SIM, which names the same socket path.
        mServer = std::make_unique<qnd::sim::SimServer>(mFolder + "/bus.sock");
        std::string error;
        ASSERT_TRUE(mServer->start(error)) << error;
        mPath = mServer->bus().attach(
            std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("P1")));
        ASSERT_FALSE(mPath.empty());
        // The distributed center must be connected before StatusWatch or Send in a test can reach
        // the hub.
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), 10));
    }

    void TearDown() override
    {
        // Only the parent-death test sets mMiddle; killing the go-between first leaves nothing
        // behind that could still fork.
        if (mMiddle > 0) {
            kill(mMiddle, SIGKILL);
            waitpid(mMiddle, nullptr, 0);
        }
        // A child that has already been reaped is not signalled again, because its pid may have
        // been reused by then.
        if (mPid > 0 && !mReaped) {
            kill(mPid, SIGKILL);
            waitpid(mPid, nullptr, 0);
        }
        mServer->stop();
        std::system(("rm -rf '" + mFolder + "'").c_str());
    }

    std::vector<std::string> environment(const std::vector<std::string>& extra) const
    {
        // The hub port and folders tie the child to this test's own hub, bus and logs. The short
        // reconnect and retry delays keep each failing case quick, and PATH is fixed because the
        // child gets no other environment.
        std::vector<std::string> env = {"QND_HUB_PORT=" + std::to_string(mHub->port()),
                                        "QND_USB_SIM=" + mFolder + "/bus.sock",
                                        "QND_LOCK_DIR=" + mFolder,
                                        "QND_LOG_DIR=" + mFolder,
                                        "QND_LOG_LEVEL=debug",
                                        "QND_CONFIG=/dev/null",
                                        "QND_CENTER_RECONNECT=0.05",
                                        "QND_PLUGIN_CONNECT_RETRY_DELAY=0.1",
                                        "PATH=/usr/bin:/bin"};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    // Runs the plug-in host for `path` (in a child of this process, or of `viaChild`).
    [[noreturn]] void execHost(const std::string& path, const std::vector<std::string>& extraArguments,
                               const std::vector<std::string>& extraEnvironment)
    {
        std::vector<std::string> arguments = {"ExampleHardware", "-plugin", QND_EXAMPLE_BUNDLE, "-device",
                                              path};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        std::vector<std::string> env = environment(extraEnvironment);
        // These pointers point into the strings of arguments and env, which stay alive until
        // execve replaces the process.
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& entry : env)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        execve(QNDD_PATH, argv.data(), envp.data());
        // This is reached only if execve fails. _exit skips the atexit handlers and stdio buffers
        // copied from the test process.
        _exit(127);
    }

    void launch(const std::vector<std::string>& extraEnvironment = {},
                const std::vector<std::string>& extraArguments = {}, const std::string& path = std::string())
    {
        // The child never returns from execHost; the parent keeps the host's pid in mPid.
        mPid = fork();
        if (mPid == 0)
            execHost(path.empty() ? mPath : path, extraArguments, extraEnvironment);
    }

    // The exit status once the process has ended (keeping the main loop running); -1 if
    // it did not end in time.
    int exitStatus(double seconds = 15.0)
    {
        int status = 0;
        RunUntil(
            [&] {
                // Polling with WNOHANG inside RunUntil keeps the main loop serving hub traffic
                // while the host runs.
                if (waitpid(mPid, &status, WNOHANG) == mPid)
                    mReaped = true;
                return mReaped;
            },
            seconds);
        if (!mReaped)
            return -1;
        // A signal death maps to 128 plus the signal, so SIGKILL reads as 137. Exit codes are
        // taken modulo 256, so -1020 arrives as 4.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string pluginLog() const
    {
        // If the file does not exist, the result is empty text.
        std::ifstream file(mFolder + "/device_ExampleDevice.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static int occurrences(const std::string& text, const std::string& what)
    {
        int count = 0;
        // The search restarts one character past each hit, so overlapping matches each count.
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    std::string mFolder;
    std::unique_ptr<QnddTestSupport::TestHub> mHub;
    std::unique_ptr<qnd::sim::SimServer> mServer;
    std::string mPath;
    pid_t mPid = -1;
    pid_t mMiddle = -1;
    bool mReaped = false;
};

TEST_F(PluginProcessTest, AttachesAndSigusr1EndsItWithZero)
{
    StatusWatch watch(kDevice);
    // The value given with -sid is expected back as the _sid_ attribute of the status post.
    launch({}, {"-sid", "sid-7"});
    ASSERT_TRUE(RunUntil([&] { return watch.available; }, 15));
    EXPECT_EQ(watch.attribute("_sid_"), "sid-7");
    EXPECT_EQ(watch.attribute("DeviceProcessPID"), std::to_string(mPid));
    EXPECT_EQ(Send(kDevice, "Echo", {{"text", "hello"}}).message, "hello");
    kill(mPid, SIGUSR1);
    EXPECT_EQ(exitStatus(), 0);
    EXPECT_NE(pluginLog().find("[DevicePlugin::handleSignalFromRunLoop]"), std::string::npos);
}

TEST_F(PluginProcessTest, ConnectRuleEndsWithMinus1020)
{
    struct Case
    {
        const char* results;
        int sleeps;
    };
    // Each case pairs a scripted list of connect results with the number of retry pauses expected
    // in the log.
    for (const Case& c : {Case{"3,3", 1}, Case{"1", 0}, Case{"throw", 0}}) {
        SCOPED_TRACE(c.results);
        // The fixture is reused across cases: removing the log lets only this run be counted, and
        // clearing mReaped makes exitStatus wait for the new child.
        std::remove((mFolder + "/device_ExampleDevice.log").c_str());
        mReaped = false;
        launch({std::string("QND_EXAMPLE_CONNECT=") + c.results});
        EXPECT_EQ(exitStatus(), kExitDeviceNotConnected);
        const std::string log = pluginLog();
        EXPECT_EQ(occurrences(log, "Sleeping a bit then trying to connect again"), c.sleeps) << log;
        EXPECT_EQ(occurrences(log, "Failed to connect to device, killing with restart error code"), 1) << log;
    }
}

TEST_F(PluginProcessTest, AbsentHardwareEndsWithMinus1020AndNoRunLoopReturnsAtOnce)
{
    // No instrument exists at this path on the simulation bus.
    launch({}, {}, "/sys/devices/none/9-9");
    EXPECT_EQ(exitStatus(), kExitDeviceNotConnected);

    mReaped = false;
    launch({}, {"-sid", "-NoRunLoop"});
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(PluginProcessTest, RemovalEndsItWithZero)
{
    StatusWatch watch(kDevice);
    launch();
    ASSERT_TRUE(RunUntil([&] { return watch.available; }, 15));
    // Taking the instrument off the bus is the removal the host should exit 0 on.
    ASSERT_TRUE(mServer->bus().detach(mPath));
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(PluginProcessTest, QuickDeathCommandEndsItWithZero)
{
    StatusWatch watch(kDevice);
    launch();
    ASSERT_TRUE(RunUntil([&] { return watch.available; }, 15));
    Send(kDevice, "DieAQuickDeath", {}, 0.2);
    EXPECT_EQ(exitStatus(), 0);
}

TEST_F(PluginProcessTest, ParentDeathEndsItWithZero)
{
    // The plug-in's parent is a go-between that ends; this process, as the subreaper,
    // inherits the plug-in and sees how it ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    StatusWatch watch(kDevice);
    // Only the go-between learns the host's pid, so it writes that pid through this pipe.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    mMiddle = fork();
    if (mMiddle == 0) {
        const pid_t host = fork();
        if (host == 0)
            execHost(mPath, {}, {});
        (void)!write(report[1], &host, sizeof host);
        // Stays until the test kills it.
        for (;;)
            pause();
    }
    // Closing the write end here means the read below sees end of file if the go-between dies
    // without writing.
    close(report[1]);
    ASSERT_EQ(read(report[0], &mPid, sizeof mPid), static_cast<ssize_t>(sizeof mPid));
    ASSERT_TRUE(RunUntil([&] { return watch.available; }, 15));
    // Once the go-between dies, the host is reparented to this subreaper process, so exitStatus
    // can reap it with waitpid.
    kill(mMiddle, SIGKILL);
    waitpid(mMiddle, nullptr, 0);
    // Clearing mMiddle stops TearDown from killing or waiting on it a second time.
    mMiddle = -1;
    close(report[0]);
    EXPECT_EQ(exitStatus(), 0);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
