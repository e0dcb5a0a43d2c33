/*
 * Checks how qndd starts: which mode its argument count picks, how the plug-in host arguments are
 * parsed and named, and how the built binary answers bad settings, an unsafe lock folder, a taken
 * port, unread settings and an unreadable config file. Most tests run the binary at QNDD_PATH
 * through /bin/sh with its standard error merged into what is read, so the text compared is
 * exactly what a person starting it would see. Each run gets its own TestFolder as log folder and
 * QND_CONFIG=/dev/null, so that no installed config file changes the result.
 */
#include "DaemonEntry.h"

#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RunProgram.h"
#include "QuenraDevice/Testing/TestFolder.h"

#include <gtest/gtest.h>

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/UniqueFd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace {

using QuenraDevice::Testing::RunProgram;

// Takes `args` by value because execv needs writable char pointers; args[0] is the name the
// program sees. Returns the exit status, -1 when the child ended by a signal, and 127 when the
// exec itself failed.
int RunQndd(std::vector<std::string> args)
{
    const pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // The child keeps the test's own environment here, unlike the execve run further down.
        execv(QNDD_PATH, argv.data());
        _exit(127);
    }
    int status = 0;
    // Blocks with no time-out until the child ends.
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DaemonEntry, ModeByArgumentCount)
{
    // The mode follows from the count alone: 1 runs the hub, 2 to 4 are refused, 5 or more run a
    // plug-in host. main handles --help, -h and --version before this count matters.
    EXPECT_EQ(qndd::ModeForArgumentCount(1), qndd::RunMode::Server);
    for (int argc : {2, 3, 4})
        EXPECT_EQ(qndd::ModeForArgumentCount(argc), qndd::RunMode::Invalid) << argc;
    // Five is the plug-in host form without -sid, seven with it; eight still counts as plug-in
    // host, since the flags themselves are checked by ParsePluginHostArguments.
    EXPECT_EQ(qndd::ModeForArgumentCount(5), qndd::RunMode::PluginHost);
    EXPECT_EQ(qndd::ModeForArgumentCount(8), qndd::RunMode::PluginHost);
}

TEST(DaemonEntry, OneToThreeArgumentsExitWithOneAndSayWhy)
{
    // Two and four arguments: exit 1, a different status from kBadSettingsExitCode.
    EXPECT_EQ(RunQndd({"qndd", "-plugin"}), 1);
    EXPECT_EQ(RunQndd({"qndd", "-plugin", "/b", "-device"}), 1);
    // In the shell, $0 is QNDD_PATH and "$@" is --verbose; exec replaces the shell, so the status
    // is qndd's own. --verbose is two arguments but none that main answers itself, so qndd::Main
    // refuses it.
    auto [status, said] = RunProgram("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&1", QNDD_PATH, "--verbose"});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(said, "qndd: unexpected argument \"--verbose\"; usage: qndd [--help | --version]\n");
}

// A setting that is no value of its kind stops the daemon before it serves anything, with
// the setting named, rather than letting it run on the default unseen.
TEST(DaemonEntry, ASettingThatIsNoValueOfItsKindIsRefused)
{
    // Each pair holds a setting and the whole output expected. 70000 is past 65535, 1e300 is past
    // 604800, and a rate-limit window of 0 is not above 0.
    const std::pair<const char*, const char*> cases[] = {
        {"QND_HUB_PORT=abc", "qndd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n"},
        {"QND_HUB_PORT=70000", "qndd: QND_HUB_PORT=\"70000\" is not a port number (1 to 65535)\n"},
        {"QND_MAX_CLIENTS=many",
         "qndd: QND_MAX_CLIENTS=\"many\" is not a number of connections (1 or more)\n"},
        {"QND_USER_COMMANDS_PER_SECOND=-1",
         "qndd: QND_USER_COMMANDS_PER_SECOND=\"-1\" is not a whole number (0: no limit)\n"},
        {"QND_RATE_LIMIT_SECONDS=0",
         "qndd: QND_RATE_LIMIT_SECONDS=\"0\" is not a number of seconds above 0 (at most 604800)\n"},
        {"QND_START_DELAY=abc", "qndd: QND_START_DELAY=\"abc\" is not a number of seconds (0 to 604800)\n"},
        {"QND_LOG_LEVEL=loud",
         "qndd: QND_LOG_LEVEL=\"loud\" is not a log level (trace, debug, info, warning, error, or 0 to 4)\n"},
        {"QND_LAUNCH_LOCK_WAIT=-1",
         "qndd: QND_LAUNCH_LOCK_WAIT=\"-1\" is not a number of seconds (0 to 604800)\n"},
        {"QND_PLUGIN_STOP_TIMEOUT=1e300",
         "qndd: QND_PLUGIN_STOP_TIMEOUT=\"1e300\" is not a number of seconds (0 to 604800)\n"},
        {"QND_USER_COMMANDS_WAITING=lots",
         "qndd: QND_USER_COMMANDS_WAITING=\"lots\" is not a whole number (0: no limit)\n"},
        {"QND_ADVERTISE=maybe", "qndd: QND_ADVERTISE=\"maybe\" is not on or off\n"},
        {"QND_PACKET_STALL_SECONDS=soon",
         "qndd: QND_PACKET_STALL_SECONDS=\"soon\" is not a number of seconds above 0 (at most 604800)\n"},
    };
    const QuenraDevice::Testing::TestFolder folder("qndd-settings");
    ASSERT_FALSE(folder.path().empty());
    for (const auto& [setting, says] : cases) {
        // Names the failing case in any failure message below.
        SCOPED_TRACE(setting);
        // The start delay is not waited out first: the refusal comes at once. The case's
        // setting comes last, so that it wins over the delay given here.
        auto [status, said] = RunProgram(
            "/bin/sh", {"-c", "exec \"$0\" 2>&1", QNDD_PATH},
            {"QND_START_DELAY=60", "QND_LOG_DIR=" + folder.path(), "QND_CONFIG=/dev/null", setting});
        EXPECT_EQ(status, qndd::kBadSettingsExitCode);
        EXPECT_EQ(said, says);
    }
}

// Every setting of the table that is not free text is checked by the daemon at its start,
// whichever part of the system reads it.
TEST(DaemonEntry, EverySettingOfTheTableIsCheckedAtStart)
{
    const QuenraDevice::Testing::TestFolder folder("qndd-table");
    ASSERT_FALSE(folder.path().empty());
    int checked = 0;
    // Text settings are skipped because any string is a valid value for them.
    for (const QuenraDevice::SettingEntry& entry : QuenraDevice::Settings::Table()) {
        if (entry.kind == QuenraDevice::SettingKind::Text)
            continue;
        SCOPED_TRACE(entry.name);
        ++checked;
        // "x1" is expected to be no value of any kind that is not text, so every such setting must
        // be refused.
        auto [status, said] = RunProgram("/bin/sh", {"-c", "exec \"$0\" 2>&1", QNDD_PATH},
                                         {"QND_START_DELAY=60", "QND_LOG_DIR=" + folder.path(),
                                          "QND_CONFIG=/dev/null", std::string(entry.name) + "=x1"});
        EXPECT_EQ(status, qndd::kBadSettingsExitCode);
        // entry.what is the very phrase that follows "is not" in the refusal, so the table and the
        // message cannot drift apart.
        EXPECT_EQ(said, "qndd: " + std::string(entry.name) + "=\"x1\" is not " + entry.what + "\n");
    }
    // Guards against a table whose entries are all text, or shrink, so that the loop would check
    // almost nothing.
    EXPECT_GT(checked, 20);
}

// A lock folder other users may write to lets them hold or replace the lock files a launch
// waits for: the daemon does not start on it, and says which folder and mode.
TEST(DaemonEntry, ALockFolderOthersMayWriteToIsRefused)
{
    const QuenraDevice::Testing::TestFolder folder("qndd-lockdir");
    ASSERT_FALSE(folder.path().empty());
    const std::string locks = folder / "locks";
    // Each mode lets the group or others write: 1777 stays writable by others despite its sticky
    // bit, 0775 by the group, 0757 by others. The mode is shown with four digits.
    const std::pair<mode_t, const char*> modes[] = {
        {01777, "1777"}, {0777, "0777"}, {0775, "0775"}, {0757, "0757"}};
    for (const auto& [mode, shown] : modes) {
        SCOPED_TRACE(shown);
        ::rmdir(locks.c_str());
        ASSERT_EQ(::mkdir(locks.c_str(), 0700), 0);
        // Set after mkdir because mkdir's mode is reduced by the umask; chmod sets it exactly.
        ASSERT_EQ(::chmod(locks.c_str(), mode), 0);
        auto [status, said] = RunProgram("/bin/sh", {"-c", "exec \"$0\" 2>&1", QNDD_PATH},
                                         {"QND_START_DELAY=60", "QND_LOG_DIR=" + folder.path(),
                                          "QND_CONFIG=/dev/null", "QND_LOCK_DIR=" + locks});
        EXPECT_EQ(status, qndd::kBadSettingsExitCode);
        EXPECT_EQ(said, "qndd: QND_LOCK_DIR=\"" + locks + "\" (mode " + shown +
                            ") may be written by other users than its owner: make it 0755\n");
    }
    // Only root can give a folder to another user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the folder to another user needs root";
    // 0755 passes the mode check, so what is refused next is the owner alone: a user other than
    // root or the one running qndd.
    ASSERT_EQ(::chmod(locks.c_str(), 0755), 0);
    ASSERT_EQ(::chown(locks.c_str(), 65534, 65534), 0);
    auto [status, said] = RunProgram("/bin/sh", {"-c", "exec \"$0\" 2>&1", QNDD_PATH},
                                     {"QND_START_DELAY=60", "QND_LOG_DIR=" + folder.path(),
                                      "QND_CONFIG=/dev/null", "QND_LOCK_DIR=" + locks});
    EXPECT_EQ(status, qndd::kBadSettingsExitCode);
    EXPECT_EQ(said, "qndd: QND_LOCK_DIR=\"" + locks +
                        "\" (mode 0755) belongs to user 65534, who may change it: make it root's or qndd's "
                        "user's\n");
}

// A port another program listens on: the daemon says so where it was started, not only in
// its log, and ends with a status that is not success.
TEST(DaemonEntry, APortTakenIsSaidOnStandardError)
{
    const QuenraDevice::Testing::TestFolder folder("qndd-port");
    ASSERT_FALSE(folder.path().empty());
    // Bound to loopback port 0 so the kernel picks a free port, which getsockname then reads back.
    const QuenraDevice::UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(taken);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken.get(), 1), 0);
    socklen_t size = sizeof address;
    ASSERT_EQ(::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    const int port = ntohs(address.sin_port);

    // The order matters: 2>&1 first points standard error at the pipe, and only then is standard
    // output sent to /dev/null, so `said` holds standard error alone.
    auto [status, said] =
        RunProgram("/bin/sh", {"-c", "exec \"$0\" 2>&1 >/dev/null", QNDD_PATH},
                   {"QND_START_DELAY=0", "QND_LOG_DIR=" + folder.path(), "QND_CONFIG=/dev/null",
                    "QND_LOCK_DIR=" + folder / "locks", "QND_PLUGIN_PATH=" + folder.path(),
                    "QND_HUB_PORT=" + std::to_string(port)});
    // EX_UNAVAILABLE from sysexits.h, not kBadSettingsExitCode: the settings were fine, and the
    // port was not.
    EXPECT_EQ(status, EX_UNAVAILABLE);
    EXPECT_EQ(said,
              "qndd: cannot listen on 127.0.0.1 port " + std::to_string(port) + ": Address already in use\n");
    // The log says the same.
    std::ifstream log(folder / "qndd-server.log");
    const std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(
        logged.find("cannot listen on 127.0.0.1 port " + std::to_string(port) + ": Address already in use"),
        std::string::npos)
        << logged;
}

// A name nothing reads and a config line that cannot be read are said where qndd was
// started and in its log, naming each, and qndd goes on; an empty variable is an unset one,
// so the config file's value holds.
TEST(DaemonEntry, UnreadSettingsAreWarnedOfAndAnEmptyVariableLeavesTheConfigFilesValue)
{
    const QuenraDevice::Testing::TestFolder folder("qndd-unread");
    ASSERT_FALSE(folder.path().empty());
    const int port = FreeLoopbackPort();
    ASSERT_GT(port, 0);
    const std::string config = folder / "qnd.conf";
    std::ofstream(config) << "# the hub\nQND_HUB_PORT=" << port << "\nQND_LOG_LEVL=debug\n\nbogus line\n";
    const std::string errors = folder / "stderr.log";
    // Only these: the settings the test gives, nothing of the test's own environment.
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
                                            "QND_CONFIG=" + config,
                                            "QND_HUB_PORT=",
                                            "QND_HUB_PROT=6000",
                                            "QND_START_DELAY=0",
                                            "QND_SKIP_TSAN=1",
                                            "QND_TEST_BUILD_DIR=" + folder.path(),
                                            "QND_LOG_DIR=" + folder.path(),
                                            "QND_LOCK_DIR=" + folder / "locks",
                                            "QND_PLUGIN_PATH=" + folder.path()};
    // These point into `environment`, which must outlive execve; the list ends in null as execve
    // needs.
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    char name[] = "qndd";
    char* argv[] = {name, nullptr};
    const pid_t child = fork();
    if (child == 0) {
        // dup2 does not copy O_CLOEXEC, so fd 2 survives the exec while `out` itself is closed by
        // it.
        const int out = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ::dup2(out, 2);
        execve(QNDD_PATH, argv, envp.data());
        _exit(127);
    }
    ASSERT_GT(child, 0);
    const auto read = [](const std::string& path) {
        std::ifstream file(path);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    bool listening = false;
    bool ended = false;
    // Polls every 10 ms for up to 3000 tries, about 30 seconds, until qndd takes a connection on
    // the config file's port or has ended.
    for (int i = 0; i < 3000 && !listening && !ended; ++i) {
        listening = RawClient(port).connected();
        // WNOHANG reaps the child without blocking; it is asked only while qndd is not yet
        // listening.
        ended = !listening && ::waitpid(child, nullptr, WNOHANG) == child;
        if (!listening && !ended)
            ::usleep(10000);
    }
    // Read while qndd still runs: the warnings must already be written by the time it listens.
    const std::string said = read(errors);
    const std::string logged = read(folder / "qndd-server.log");
    // An ended child was already reaped by the WNOHANG call; only a live one is killed and waited
    // for.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    EXPECT_TRUE(listening) << "qndd does not listen on the config file's port " << port << ":\n" << said;
    const std::string warnings[] = {
        "line 3 of " + config + " sets QND_LOG_LEVL, which is no setting: \"QND_LOG_LEVL=debug\" is not read",
        "line 5 of " + config + " is no QND_NAME=value setting and is not read: \"bogus line\"",
        "QND_HUB_PROT in the environment is no setting and is not read",
    };
    std::string expected;
    for (const std::string& warning : warnings) {
        // Standard error gets each warning behind "qndd: warning: "; the log only has to contain
        // its text.
        expected += "qndd: warning: " + warning + "\n";
        EXPECT_NE(logged.find(warning), std::string::npos) << logged;
    }
    // The scripts' and tests' own names are no news.
    EXPECT_EQ(said, expected);
}

// A config file that cannot be read is said where qndd was started, naming it and why,
// before anything else; `--help` names the file this install reads.
TEST(DaemonEntry, AConfigFileThatCannotBeReadIsWarnedOfAndHelpNamesTheFileRead)
{
    const QuenraDevice::Testing::TestFolder folder("qndd-config");
    ASSERT_FALSE(folder.path().empty());
    const std::string missing = folder / "missing.conf";
    // The warning for the missing file must come before the refusal of the bad port, both in
    // `said`, in that order.
    auto [status, said] = RunProgram(
        "/bin/sh", {"-c", "exec \"$0\" 2>&1", QNDD_PATH},
        {"QND_START_DELAY=60", "QND_LOG_DIR=" + folder.path(), "QND_CONFIG=" + missing, "QND_HUB_PORT=abc"});
    EXPECT_EQ(status, qndd::kBadSettingsExitCode);
    EXPECT_EQ(said, "qndd: warning: the config file " + missing +
                        " (named by QND_CONFIG) cannot be read: No such file or directory; none of its "
                        "settings are read\n"
                        "qndd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n");

    // --help exits 0 without checking settings and names the file QND_CONFIG gives.
    auto [helped, help] = RunProgram(QNDD_PATH, {"--help"}, {"QND_CONFIG=" + missing});
    EXPECT_EQ(helped, 0);
    EXPECT_NE(help.find("the config file QND_CONFIG names (" + missing + ")"), std::string::npos) << help;
    // An empty QND_CONFIG counts as unset, so the help names the install's path;
    // QND_TEST_INSTALL_CONFIG is a string literal joined at compile time.
    auto [installed, installHelp] = RunProgram(QNDD_PATH, {"--help"}, {"QND_CONFIG="});
    EXPECT_EQ(installed, 0);
    EXPECT_NE(installHelp.find("the config file " QND_TEST_INSTALL_CONFIG " (or the file QND_CONFIG names)"),
              std::string::npos)
        << installHelp;
}

TEST(DaemonEntry, PluginHostFlagsAreExact)
{
    // Five arguments with no -sid parse with an empty sid.
    const char* good[] = {"name", "-plugin", "/x/z6d2.qndevice", "-device", "/sys/devices/usb1/1-2"};
    auto args = qndd::ParsePluginHostArguments(5, good);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->hardwarePath, "/sys/devices/usb1/1-2");
    EXPECT_TRUE(args->sid.empty());

    const char* withSid[] = {"name", "-plugin", "/b", "-device", "/p", "-sid", "abc"};
    args = qndd::ParsePluginHostArguments(7, withSid);
    ASSERT_TRUE(args);
    EXPECT_EQ(args->sid, "abc");
    // A trailing -sid with no value still parses, with an empty sid.
    const char* sidFlagOnly[] = {"name", "-plugin", "/b", "-device", "/p", "-sid"};
    args = qndd::ParsePluginHostArguments(6, sidFlagOnly);
    ASSERT_TRUE(args);
    EXPECT_TRUE(args->sid.empty());

    // Flags are compared exactly: another case, a trailing space or a missing dash are each
    // refused.
    for (const char* flag : {"-Plugin", "-plugin ", "plugin"}) {
        const char* bad[] = {"name", flag, "/b", "-device", "/p"};
        EXPECT_FALSE(qndd::ParsePluginHostArguments(5, bad)) << flag;
    }
    const char* badDevice[] = {"name", "-plugin", "/b", "-Device", "/p"};
    EXPECT_FALSE(qndd::ParsePluginHostArguments(5, badDevice));
    // Through the binary: five arguments pick plug-in host mode, and a bad flag ends it with 1.
    EXPECT_EQ(RunQndd({"name", "-Plugin", "/b", "-device", "/p"}), 1);
}

TEST(DaemonEntry, PluginHostAppName)
{
    // The name is the last path part behind either slash or backslash, or the whole string when
    // there is none, with "-plugin" appended.
    EXPECT_EQ(qndd::PluginHostAppName("/usr/lib/qnd/plugins/z6d2.qndevice"), "z6d2.qndevice-plugin");
    EXPECT_EQ(qndd::PluginHostAppName("C:\\p\\kl450.qndevice"), "kl450.qndevice-plugin");
    EXPECT_EQ(qndd::PluginHostAppName("bare"), "bare-plugin");
}

} // namespace
