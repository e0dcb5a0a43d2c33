/*
 * Tests the notifier at two levels: ComposeNotificationRequest called directly, and the built
 * program started as a child process against a private dbus-daemon on which FakeNotificationServer
 * owns the notification name. Each program run checks the exit status, the lines it wrote and what
 * the server recorded; one test runs it on a pseudo-terminal to see that nothing lands there, and
 * one starts it with the daemon's user-launch code as another user whose session bus sits in a
 * runtime folder. Tests that cannot get a dbus-daemon or a pseudo-terminal are skipped.
 */
#include "FakeNotificationServer.h"
#include "NotificationRequest.h"
#include "ProgramRun.h"
#include "QuenraDevice/ConsoleUser.h"
#include "QuenraDevice/UserLaunch.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using QuenraNotifier::ComposeNotificationRequest;
using QuenraNotifier::kMaxNoticeBodyBytes;
using QuenraNotifierTest::FakeNotificationServer;
using QuenraNotifierTest::RecordedNotice;

namespace {

using Clock = std::chrono::steady_clock;

// Runs the notifier with `arguments` after argument 0 and exactly `environment`.
QuenraAppsTest::ProgramRun runNotifier(const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment)
{
    // Argument 0 is the built notifier's path.
    std::vector<std::string> argv{QND_NOTIFIER_PATH};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return QuenraAppsTest::RunProgram(argv, environment);
}

// Only the bus address and PATH, so nothing else from the test's own environment reaches the
// notifier.
std::vector<std::string> busEnvironment(const std::string& address)
{
    return {"DBUS_SESSION_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
}

// Everything a descriptor delivers until it closes, or until the generous deadline.
std::string readAll(int fd, Clock::time_point deadline)
{
    // Returns what was read so far on the deadline, a poll timeout or error, end of file or a read
    // error.
    std::string text;
    char buffer[512];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd ready{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
            return text;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(got));
    }
}

void writeAll(int fd, const std::string& text)
{
    // Gives up silently on a write error or zero bytes written; the reader then sees a short
    // report.
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote <= 0)
            return;
        done += static_cast<size_t>(wrote);
    }
}

// The console user's side of a notice, run as that user in a child process: the
// user's session bus with its socket in the user's runtime folder, and a notification
// server on it. Reports "ready" (or why not) on `reportFd`, then the notice it got:
// app name, summary and body, each ended by a NUL.
void serveUserSession(const std::string& runtimeDir, int reportFd)
{
    // Checked after the identity change, so it tells whether this user can execute the notifier.
    if (access(QND_NOTIFIER_PATH, X_OK) != 0)
        return writeAll(reportFd, "the user cannot reach the build tree\n");
    QuenraDeviceTest::PrivateBus bus;
    const std::string& address = bus.address();
    const size_t path = address.find("path=");
    if (address.empty() || path == std::string::npos)
        return writeAll(reportFd, "dbus-daemon cannot be started here\n");
    // The socket path lies between "path=" and the next comma or the end:
    // "unix:path=/tmp/d/bus,guid=x" gives "/tmp/d/bus"; with no comma, find answers npos and
    // substr takes the rest.
    const std::string socket = address.substr(path + 5, address.find(',', path) - path - 5);
    FakeNotificationServer server(address, FakeNotificationServer::Answers::Always);
    // A hard link named bus in the runtime folder makes that folder's default socket reach the
    // private bus.
    if (!server.ready() || link(socket.c_str(), (runtimeDir + "/bus").c_str()) != 0)
        return writeAll(reportFd, "cannot set up the user's session bus\n");
    writeAll(reportFd, "ready\n");
    // Without a notice within 30 s nothing more is written; the parent's read ends at end of file
    // when this process exits.
    if (!server.waitForNotices(1, std::chrono::seconds(30)))
        return;
    const RecordedNotice notice = server.notices()[0];
    writeAll(reportFd, notice.appName + '\0' + notice.summary + '\0' + notice.body + '\0');
}

size_t lineCount(const std::string& text)
{
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

} // namespace

TEST(NotificationRequest, BodyIsValidEscapedAndCutWithoutSplittingACharacterOrAnEscape)
{
    const std::string status = "Device Connected";
    // 1024 - 16 - 1 = 1007 bytes remain for the name beside the 16-byte status and the newline.
    // "character across the cut" is 1006 + 3 = 1009 bytes, so the euro sign goes whole; "&"
    // becomes the 5-byte "&amp;", dropped after 1004 bytes (1009) but kept after 1002 (1007).
    const size_t nameRoom = kMaxNoticeBodyBytes - status.size() - 1;
    struct Case
    {
        const char* what;
        std::string name;
        std::string expectedName;
    };
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    // In the last case the 0xFF byte and the 0xC3 that '(' cannot continue each become the
    // three-byte replacement character.
    const std::vector<Case> cases = {
        {"exactly fills", std::string(nameRoom, 'a'), std::string(nameRoom, 'a')},
        {"one byte over", std::string(nameRoom + 1, 'a'), std::string(nameRoom, 'a')},
        {"character across the cut", std::string(nameRoom - 1, 'a') + euro, std::string(nameRoom - 1, 'a')},
        {"escape across the cut", std::string(nameRoom - 3, 'a') + "&", std::string(nameRoom - 3, 'a')},
        {"escape just fits", std::string(nameRoom - 5, 'a') + "&", std::string(nameRoom - 5, 'a') + "&amp;"},
        {"invalid bytes", "z6\xFF\xC3(", "z6\xEF\xBF\xBD\xEF\xBF\xBD("},
    };
    for (const Case& c : cases) {
        const auto request =
            ComposeNotificationRequest({"notifier", "Quenra Device Service", c.name, status});
        EXPECT_EQ(request.body, c.expectedName + "\n" + status) << c.what;
        EXPECT_LE(request.body.size(), kMaxNoticeBodyBytes) << c.what;
    }
    // A summary that is not UTF-8 is repaired too: the bus would refuse the whole call.
    EXPECT_EQ(ComposeNotificationRequest({"notifier", "Q\xFF"}).summary, "Q\xEF\xBF\xBD");
}

TEST(Notifier, EachArgumentCaseReachesTheServerAsOneNotice)
{
    QuenraDeviceTest::PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    FakeNotificationServer server(bus.address(), FakeNotificationServer::Answers::Always);
    ASSERT_TRUE(server.ready());

    // 3000 bytes, well past the 1024-byte body limit.
    const std::string longName(3000, 'n');
    struct Case
    {
        const char* what;
        std::vector<std::string> arguments;
        std::string summary;
        std::string body;
    };
    // The over-long name keeps 1024 - 19 - 1 = 1004 bytes, the room left by "Device Disconnected"
    // and the newline.
    const std::vector<Case> cases = {
        {"connect",
         {"Quenra Device Service", "ColorTinto", "Device Connected"},
         "Quenra Device Service",
         "ColorTinto\nDevice Connected"},
        {"disconnect",
         {"Quenra Device Service", "z6d2", "Device Disconnected"},
         "Quenra Device Service",
         "z6d2\nDevice Disconnected"},
        {"no arguments", {}, "Quenra Device Services", "Device connection status changed"},
        {"title only", {"Title"}, "Title", "Device connection status changed"},
        {"no status", {"Title", "z6Pro"}, "Title", "z6Pro\nDevice connection status changed"},
        {"markup in the name",
         {"Quenra Device Service", "<b>X&Y</b>", "Device Connected"},
         "Quenra Device Service",
         "&lt;b&gt;X&amp;Y&lt;/b&gt;\nDevice Connected"},
        {"over-long name",
         {"Quenra Device Service", longName, "Device Disconnected"},
         "Quenra Device Service",
         std::string(kMaxNoticeBodyBytes - 20, 'n') + "\nDevice Disconnected"},
    };
    // The notices accumulate on one server, so case i waits for i + 1 of them and reads index i.
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const QuenraAppsTest::ProgramRun run = runNotifier(c.arguments, busEnvironment(bus.address()));
        EXPECT_EQ(run.exitCode, 0) << c.what << ": " << run.output;
        // Argument 0 counts too, hence size + 1; nothing else is written, since the pipe to the
        // test is no terminal and the notice was taken.
        EXPECT_EQ(run.output, "Number of passed arguments " + std::to_string(c.arguments.size() + 1) + "\n")
            << c.what;
        ASSERT_TRUE(server.waitForNotices(i + 1, std::chrono::seconds(20))) << c.what;
        const RecordedNotice notice = server.notices()[i];
        EXPECT_EQ(notice.appName, "Quenra Device Services") << c.what;
        EXPECT_EQ(notice.summary, c.summary) << c.what;
        EXPECT_EQ(notice.body, c.body) << c.what;
        EXPECT_EQ(notice.replacesId, 0u) << c.what;
        EXPECT_EQ(notice.appIcon, "") << c.what;
        EXPECT_TRUE(notice.actions.empty()) << c.what;
        EXPECT_EQ(notice.expireTimeout, -1) << c.what;
    }
}

TEST(Notifier, EndsWithinItsBoundWithoutABusAServerOrAnAnswer)
{
    QuenraDeviceTest::PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    QuenraDeviceTest::TempFolder folder;
    const std::vector<std::string> daemonArguments = {"Quenra Device Service", "ColorTinto",
                                                      "Device Connected"};

    struct Case
    {
        const char* what;
        std::vector<std::string> environment;
        std::optional<FakeNotificationServer::Answers> server;
        const char* why;
    };
    // "no bus address at all" leaves only an empty runtime folder with no bus socket in it; "bus
    // without a server" gets an error reply whose text holds ServiceUnknown; "server never
    // answers" runs out the notifier's 2 s deadline.
    const std::vector<Case> cases = {
        {"no bus address at all",
         {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + folder.path()},
         {},
         "no session bus"},
        {"bus socket missing", busEnvironment("unix:path=" + folder.path() + "/gone"), {}, "no session bus"},
        {"bus without a server", busEnvironment(bus.address()), {}, "ServiceUnknown"},
        {"server never answers", busEnvironment(bus.address()), FakeNotificationServer::Answers::Never,
         "no answer from the notification server in time"},
    };
    for (const Case& c : cases) {
        // Declared in the loop, so each case's server is destroyed before the next case sets up
        // its own.
        std::optional<FakeNotificationServer> server;
        if (c.server) {
            ASSERT_TRUE(server.emplace(bus.address(), *c.server).ready()) << c.what;
        }
        const QuenraAppsTest::ProgramRun run = runNotifier(daemonArguments, c.environment);
        EXPECT_EQ(run.exitCode, 1) << c.what << ": " << run.output;
        // The argument count, then one line that says why.
        EXPECT_EQ(lineCount(run.output), 2u) << c.what << ": " << run.output;
        EXPECT_NE(run.output.find(c.why), std::string::npos) << c.what << ": " << run.output;
        // The notifier bounds itself at 2.0 s; the rest is room for a loaded machine.
        EXPECT_LT(run.seconds, 10.0) << c.what;
        if (server) {
            // Even unanswered, the call reached the server once.
            EXPECT_EQ(server->notices().size(), 1u) << c.what;
        }
    }
}

// A qndd run in a terminal hands its notifiers that terminal: a notice that cannot be shown
// there (no session bus, the usual case on a server) is no noise in it.
TEST(Notifier, WritesNothingIntoATerminal)
{
    // The master side stays with the test; the child writes to the slave side, which isatty
    // reports as a terminal.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)
        GTEST_SKIP() << "no pseudo-terminal here";
    const std::string side = ::ptsname(terminal);
    QuenraDeviceTest::TempFolder folder;
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + folder.path()};
    std::vector<std::string> arguments = {QND_NOTIFIER_PATH, "Quenra Device Service", "ColorTinto",
                                          "Device Connected"};
    // The vectors are built before fork, so the child only opens, duplicates descriptors and
    // execs.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int fd = ::open(side.c_str(), O_RDWR | O_NOCTTY);
        // 126 and 127 tell a failed open or exec apart from the notifier's own exit status 1.
        if (fd < 0)
            _exit(126);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        execve(QND_NOTIFIER_PATH, argv.data(), envp.data());
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1); // no notice shown: the status says so
    // Anything the notifier wrote to the slave side would be readable on the master; 500 ms of
    // silence counts as nothing written.
    EXPECT_EQ(readAll(terminal, Clock::now() + std::chrono::milliseconds(500)), "");
    ::close(terminal);
}

TEST(Notifier, StartedAsTheDaemonStartsItReachesTheUsersSessionBus)
{
    using namespace QuenraDevice;
    ConsoleUser user;
    // As root the notifier runs as nobody, so the identity change below is exercised; otherwise it
    // runs as the test's own user.
    if (geteuid() == 0)
        ASSERT_TRUE(LookUpUserByName("nobody", user));
    else
        ASSERT_TRUE(LookUpUserById(geteuid(), user));

    // The user's runtime folder, where the daemon looks for the session bus.
    QuenraDeviceTest::TempFolder runtimeRoot;
    ASSERT_FALSE(runtimeRoot.path().empty());
    // 0755 lets the user pass through the root into its own folder, which is named by uid, owned
    // by the user and 0700.
    ASSERT_EQ(chmod(runtimeRoot.path().c_str(), 0755), 0);
    const std::string runtimeDir = runtimeRoot.path() + "/" + std::to_string(user.uid);
    ASSERT_EQ(mkdir(runtimeDir.c_str(), 0700), 0);
    ASSERT_EQ(chown(runtimeDir.c_str(), user.uid, user.gid), 0);

    int report[2];
    // Close-on-exec keeps both ends out of the notifier launched later, so the final read ends
    // once the session child exits.
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t session = fork();
    if (session == 0) {
        // The session child is killed if the test process dies, so it does not outlive the test.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(report[0]);
        // Supplementary groups and the group are set before setuid, which would take away the
        // right to change them; any failure exits 2, which leaves the report empty.
        if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(user.gid) != 0 || setuid(user.uid) != 0))
            _exit(2);
        serveUserSession(runtimeDir, report[1]);
        _exit(0);
    }
    close(report[1]);
    ASSERT_GT(session, 0);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    std::string status;
    char c = 0;
    // One byte at a time, so nothing after the first newline, where the notice itself begins, is
    // consumed here.
    while (status.find('\n') == std::string::npos && read(report[0], &c, 1) == 1)
        status += c;
    if (status != "ready\n") {
        close(report[0]);
        waitpid(session, nullptr, 0);
        // An empty report means the child ended before saying anything; any other text names what
        // this machine lacks, and the test is skipped.
        if (status.empty())
            FAIL() << "the user's session did not start";
        GTEST_SKIP() << status;
    }

    // As the daemon does it: the user's session environment and an argument vector.
    user.environment = MakeSessionEnvironment(user, nullptr, runtimeRoot.path());
    bool hasBus = false;
    for (const std::string& entry : user.environment)
        hasBus = hasBus || entry == "DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtimeDir + "/bus";
    EXPECT_TRUE(hasBus);
    std::string problem;
    const pid_t notifier = LaunchAsUser(
        user, QND_NOTIFIER_PATH,
        {QND_NOTIFIER_PATH, "Quenra Device Service", "z6d2 'x' $(id)", "Device Disconnected"}, &problem);
    ASSERT_GT(notifier, 0) << problem;

    const std::string notice = readAll(report[0], deadline);
    close(report[0]);
    int exitStatus = 0;
    waitpid(notifier, &exitStatus, 0);
    waitpid(session, nullptr, 0);
    EXPECT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
    // The explicit length is needed because the literal holds NULs: the app name (22), the summary
    // (21) and the body (14, the newline, 19), each ended by its NUL.
    EXPECT_EQ(notice, std::string("Quenra Device Services\0Quenra Device Service\0z6d2 'x' $(id)\nDevice "
                                  "Disconnected\0",
                                  22 + 1 + 21 + 1 + 14 + 1 + 19 + 1));
}
