/*
 * Launches real executables through PluginProcess::Launch and checks what the child receives and
 * how the parent observes it. HostRequest starts qndd in plug-in host mode with the test plug-in,
 * which reports its descriptors, arguments, environment and ids into a per-test folder. The tests
 * cover descriptor inheritance, the launch-report pipe that HandLaunchReportToPlugin appends after
 * the handed-on locks, changing user, a failed exec, signals and wait deadlines, and
 * PrepareFileForUser's refusal of links. Each test waits for its process to exit before reading
 * exit status or reports.
 */
#include "PluginProcess.h"
#include "PluginLocks.h"

#include "QuenraDevice/Testing/TestPluginReport.h"

#include "QuenraDevice/ConsoleUser.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using qndd::PluginLaunchRequest;
using qndd::PluginProcess;

namespace {

// The environment holds exactly four entries, and the first test counts them. The -sid value sid-1
// comes back as the entry's third argument.
PluginLaunchRequest HostRequest(const std::string& folder, const std::string& mode)
{
    PluginLaunchRequest request;
    request.executable = QNDD_PATH;
    request.arguments = {"Test Tinto", "-plugin", QND_TEST_PLUGIN_BUNDLE, "-device", "/sys/devices/x/1-1",
                         "-sid",       "sid-1"};
    request.environment = {"QND_TEST_PLUGIN_REPORT=" + folder, "QND_TEST_PLUGIN_MODE=" + mode,
                           "QND_LOG_DIR=" + folder, "QND_CONFIG=/dev/null"};
    return request;
}

} // namespace

TEST(PluginProcess, ChildGetsOnlyWhatItIsGiven)
{
    const std::string folder = MakeReportFolder();
    // Descriptors the daemon holds without close-on-exec must not reach the plug-in.
    int leak[2];
    // Neither the socket pair nor the marker file is close-on-exec, so they reach the child unless
    // the launch itself keeps them out.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, leak), 0);
    const int file = ::open((folder + "/leak-marker").c_str(), O_RDONLY | O_CREAT, 0600);

    // What it is handed reaches it, in order from descriptor 4.
    PluginLaunchRequest request = HostRequest(folder, "exit:9");
    for (const char* name : {"/handed-on-a", "/handed-on-b"})
        request.handedOn.emplace_back(::open((folder + name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    int error = 0;
    auto process = PluginProcess::Launch(request, error);
    ASSERT_TRUE(process) << error;
    ASSERT_TRUE(process->waitForExit(10));
    EXPECT_EQ(process->exitStatus(), std::optional<int>(9));
    EXPECT_TRUE(process->childFailure().empty());
    // Once the child has exited, isRunning is false and sendSignal fails.
    EXPECT_FALSE(process->isRunning());
    EXPECT_FALSE(process->sendSignal(SIGUSR1));

    const auto reports = ReadTestPluginReports(folder);
    ASSERT_EQ(reports.size(), 1u);
    // Standard descriptors, what it was handed, and the host's own log file: nothing else
    // of the parent's.
    const std::string fds = reports[0]["fds"];
    EXPECT_EQ(fds.find("socket:"), std::string::npos) << fds;
    EXPECT_EQ(fds.find("leak-marker"), std::string::npos) << fds;
    // rfind at position 0 checks that the list starts with the three standard descriptors, each on
    // /dev/null.
    EXPECT_EQ(fds.rfind("0:/dev/null,1:/dev/null,2:/dev/null", 0), 0u) << fds;
    EXPECT_NE(fds.find("4:" + folder + "/handed-on-a,5:" + folder + "/handed-on-b"), std::string::npos)
        << fds;
    EXPECT_EQ(reports[0]["arg2"], "sid-1");
    // Only the four requested variables reach the child, nothing from the test's own environment.
    EXPECT_EQ(reports[0].environment.size(), 4u);
    ::close(leak[0]);
    ::close(leak[1]);
    ::close(file);
    RemoveFolder(folder);
}

// The report pipe comes after the locks, named by the daemon alone; its read end never
// waits and gives the plug-in's one line.
TEST(PluginProcess, TheLaunchReportFollowsTheHandedOnLocks)
{
    const std::string folder = MakeReportFolder();
    PluginLaunchRequest request = HostRequest(folder, "exit:0");
    // A stale entry naming descriptor 3 is added to check that it is replaced rather than
    // duplicated.
    request.environment.push_back("QND_LAUNCH_REPORT_FD=3");
    request.handedOn.emplace_back(::open((folder + "/lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    // One lock is already handed on at 4, so the pipe's write end becomes the second handed-on
    // descriptor, at 5, and the variable must name 5.
    const QuenraDevice::UniqueFd report = qndd::HandLaunchReportToPlugin(request);
    ASSERT_TRUE(report);
    ASSERT_EQ(request.handedOn.size(), 2u);
    EXPECT_EQ(
        std::count_if(request.environment.begin(), request.environment.end(),
                      [](const std::string& entry) { return entry.rfind("QND_LAUNCH_REPORT_FD=", 0) == 0; }),
        1);
    EXPECT_EQ(request.environment.back(), "QND_LAUNCH_REPORT_FD=5");
    // Both pipe ends are close-on-exec in this process.
    EXPECT_NE(::fcntl(report.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(request.handedOn[1].get(), F_GETFD) & FD_CLOEXEC, 0);

    // The read end returns an empty string at once when nothing has been written, rather than
    // waiting.
    EXPECT_EQ(qndd::ReadLaunchReport(report), ""); // nothing written: no wait
    const std::string line = "The plug-in cannot serve the instrument at /x: why\n";
    ASSERT_EQ(::write(request.handedOn[1].get(), line.data(), line.size()),
              static_cast<ssize_t>(line.size()));
    // Dropping the handed-on descriptors releases the write end. The reader then gets the line
    // without its newline, and after that end of file.
    request.handedOn.clear();
    EXPECT_EQ(qndd::ReadLaunchReport(report), "The plug-in cannot serve the instrument at /x: why");
    EXPECT_EQ(qndd::ReadLaunchReport(report), ""); // the end of the pipe
    EXPECT_EQ(qndd::ReadLaunchReport(QuenraDevice::UniqueFd()), "");

    // No room left for it: no pipe, and no name for one.
    request.environment.push_back("QND_LAUNCH_REPORT_FD=3");
    // Filling handedOn up to kMostHandedOnDescriptors leaves no slot for the pipe. No pipe is
    // made, and the stale variable is removed rather than left naming a descriptor.
    for (std::size_t i = 0; i < qndd::kMostHandedOnDescriptors; ++i)
        request.handedOn.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(qndd::HandLaunchReportToPlugin(request));
    EXPECT_EQ(request.handedOn.size(), qndd::kMostHandedOnDescriptors);
    for (const std::string& entry : request.environment)
        EXPECT_NE(entry.rfind("QND_LAUNCH_REPORT_FD=", 0), 0u) << entry;
    RemoveFolder(folder);
}

TEST(PluginProcess, RunsAsTheUserGiven)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing user needs root";
    QuenraDevice::ConsoleUser nobody;
    if (!QuenraDevice::LookUpUserByName("nobody", nobody))
        GTEST_SKIP() << "no user 'nobody'";
    if (::access(QND_TEST_PLUGIN_BUNDLE, R_OK) != 0)
        GTEST_SKIP() << "the build tree is not readable by others";
    const std::string folder = MakeReportFolder();
    PluginLaunchRequest request = HostRequest(folder, "exit:0");
    // Switching to nobody needs root and a build tree that user can read. If no report appears,
    // the test is skipped and childFailure gives the reason.
    request.changeUser = true;
    request.uid = nobody.uid;
    request.gid = nobody.gid;
    request.groups = {nobody.gid};
    int error = 0;
    auto process = PluginProcess::Launch(request, error);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->waitForExit(10));
    const auto reports = ReadTestPluginReports(folder);
    if (reports.empty())
        GTEST_SKIP() << "the user cannot reach the build tree: " << process->childFailure();
    EXPECT_EQ(reports[0]["uid"], std::to_string(nobody.uid));
    EXPECT_EQ(reports[0]["euid"], std::to_string(nobody.uid));
    EXPECT_EQ(reports[0]["gid"], std::to_string(nobody.gid));
    EXPECT_EQ(reports[0]["groups"], std::to_string(nobody.gid));
    RemoveFolder(folder);
}

TEST(PluginProcess, FailedExecIsReported)
{
    PluginLaunchRequest request;
    request.executable = "/nonexistent/qndd";
    request.arguments = {"x"};
    int error = 0;
    auto process = PluginProcess::Launch(request, error);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->waitForExit(10));
    // Failures in the child up to and including exec end with kLaunchChildFailureStatus. It is
    // seen through the 8-bit exit status, hence & 0xff, and childFailure begins with the name of
    // the failing call.
    EXPECT_EQ(process->exitStatus(), std::optional<int>(qndd::kLaunchChildFailureStatus & 0xff));
    EXPECT_EQ(process->childFailure().rfind("execve: ", 0), 0u) << process->childFailure();
}

TEST(PluginProcess, FailedUserChangeIsFatal)
{
    // Without root, switching to uid 0 must fail, and the child ends with the failure status
    // instead of running /bin/true.
    if (geteuid() == 0)
        GTEST_SKIP() << "root may change to any user";
    PluginLaunchRequest request;
    request.executable = "/bin/true";
    request.arguments = {"true"};
    request.changeUser = true;
    request.uid = 0;
    request.gid = 0;
    int error = 0;
    auto process = PluginProcess::Launch(request, error);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->waitForExit(10));
    EXPECT_EQ(process->exitStatus(), std::optional<int>(qndd::kLaunchChildFailureStatus & 0xff));
    EXPECT_FALSE(process->childFailure().empty());
}

TEST(PluginProcess, SignalsAndDeadlines)
{
    PluginLaunchRequest request;
    request.executable = "/bin/sleep";
    request.arguments = {"sleep", "30"};
    int error = 0;
    auto process = PluginProcess::Launch(request, error);
    ASSERT_TRUE(process);
    // waitForExec confirms that sleep has started, and a 0.05 s wait then times out while it is
    // still running.
    EXPECT_TRUE(process->waitForExec(10));
    EXPECT_TRUE(process->isRunning());
    EXPECT_FALSE(process->waitForExit(0.05));
    EXPECT_TRUE(process->sendSignal(SIGTERM));
    ASSERT_TRUE(process->waitForExit(10));
    // A death by signal is reported as 128 plus the signal number.
    EXPECT_EQ(process->exitStatus(), std::optional<int>(128 + SIGTERM));
}

TEST(PluginProcess, FilesHandedToTheUser)
{
    const std::string folder = MakeReportFolder();
    const std::string file = folder + "/lock";
    // Creates the file when it does not exist yet.
    EXPECT_TRUE(qndd::PrepareFileForUser(file, false, 0, 0));
    EXPECT_EQ(::access(file.c_str(), F_OK), 0);
    // Never through a symlink, never a file with another name.
    ASSERT_EQ(::symlink("/etc/passwd", (folder + "/link").c_str()), 0);
    // A symlink, here one to /etc/passwd, is refused, and so is a file with a second hard link, so
    // the prepared path cannot lead to another file.
    EXPECT_FALSE(qndd::PrepareFileForUser(folder + "/link", false, 0, 0));
    ASSERT_EQ(::link(file.c_str(), (folder + "/hard").c_str()), 0);
    EXPECT_FALSE(qndd::PrepareFileForUser(folder + "/hard", false, 0, 0));
    RemoveFolder(folder);
}
