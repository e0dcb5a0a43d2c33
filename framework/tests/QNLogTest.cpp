/*
 * Tests the QNLog logger against its settings. Each test sets QND_LOG_DIR and QND_LOG_LEVEL in the
 * environment, reloads Settings and then the logger, and reads back the file named after
 * QUENRA_DEVICE_APP_NAME in a private temporary folder. The cases cover escaping of control
 * characters, the UTC timestamp at the start of each line, the level threshold, file names per
 * process after fork and after QNLogSetOutputFile, falling back to stderr when the file cannot be
 * opened or written, and logging from a child forked while another thread logs.
 */
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, so the later find calls fail instead of the
// test crashing.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Splits on '\n' and drops it, so an unescaped newline inside one message would show up as an
// extra line.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each test logs into a private folder of its own.
class QNLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp fills in the XXXXXX in place, so afterwards pattern holds the name of the folder
        // it made.
        char pattern[] = "/tmp/qndlog-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mDir = pattern;
        // The logs subfolder does not exist yet; the tests read files from it, so the logger makes
        // it when it first writes.
        configure(mDir + "/logs", "info");
        // The application name picks the file: logtest.log.
        QUENRA_DEVICE_APP_NAME = "logtest";
    }
    void TearDown() override
    {
        // Clears any output file a test chose before the folder is removed.
        QNLogSetOutputFile(nullptr);
        std::system(("rm -rf '" + mDir + "'").c_str());
    }
    static void configure(const std::string& dir, const char* level)
    {
        ::setenv("QND_LOG_DIR", dir.c_str(), 1);
        ::setenv("QND_LOG_LEVEL", level, 1);
        // Settings reload before the logger so the logger picks up the new environment values.
        QuenraDevice::Settings::Reload();
        QNLogReloadSettings();
    }
    std::string mDir;
};

} // namespace

TEST_F(QNLogTest, ControlCharactersFromOutsideCannotForgeLines)
{
    // The argument carries \n, \r and an escape sequence; each is written as \xNN, so the whole
    // message stays on the first line and cannot appear as an entry of its own. Only the format's
    // final \n ends the line.
    QNLogInfo("[DeviceClient] - name: %s\n",
              "evil\n2026-01-01T00:00:00.000Z qndd-server[1] error: forged\r\x1b[2K");
    // With no newline of its own the line is still ended, and the tab becomes \x09.
    QNLogWarning("no newline of its own, tab\there");
    // Only the last newline ends the line; the one before it is escaped, leaving the \x0a checked
    // at 334.
    QNLogError("%s", "ends with two\n\n");
    const std::vector<std::string> lines = Lines(ReadFile(mDir + "/logs/logtest.log"));
    // Three calls, three lines: embedded newlines were escaped and the missing one was supplied.
    ASSERT_EQ(lines.size(), 3u);
    // The application name is followed directly by [pid] and a space.
    const std::string pid = "[" + std::to_string(::getpid()) + "] ";
    EXPECT_NE(lines[0].find("logtest" + pid +
                            "info: [DeviceClient] - name: evil\\x0a2026-01-01T00:00:00.000Z "
                            "qndd-server[1] error: forged\\x0d\\x1b[2K"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("warning: no newline of its own, tab\\x09here"), std::string::npos) << lines[1];
    EXPECT_NE(lines[2].find("error: ends with two\\x0a"), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].substr(lines[2].size() - 4), "\\x0a");
    // Each line starts with a UTC timestamp of now.
    std::tm stamp = {};
    int millis = -1;
    char zone = 0;
    // The prefix is parsed up to the zone letter, and all 8 fields must match.
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &stamp.tm_year, &stamp.tm_mon,
                          &stamp.tm_mday, &stamp.tm_hour, &stamp.tm_min, &stamp.tm_sec, &millis, &zone),
              8)
        << lines[0];
    // tm counts years from 1900 and months from 0, so a parsed year Y becomes Y - 1900 and month 1
    // becomes 0.
    stamp.tm_year -= 1900;
    stamp.tm_mon -= 1;
    EXPECT_EQ(zone, 'Z');
    // timegm reads tm as UTC, matching the Z; 5 seconds allow for a slow run.
    EXPECT_LE(std::abs(static_cast<long>(timegm(&stamp) - std::time(nullptr))), 5L) << lines[0];
}

TEST_F(QNLogTest, LevelThresholdComesFromTheSettings)
{
    // At the info level, runtime and debug lines are dropped.
    QNLogRuntime("runtime\n");
    QNLogDebug("debug\n");
    QNLogInfo("info\n");
    EXPECT_EQ(QNLogGetLevel(), kQNLogLevelInfo);
    configure(mDir + "/logs", "trace");
    // The trace setting maps to the runtime level, and such lines are labelled "trace".
    EXPECT_EQ(QNLogGetLevel(), kQNLogLevelRuntime);
    QNLogRuntime("runtime again\n");
    // At the error level, warnings are dropped.
    configure(mDir + "/logs", "error");
    QNLogWarning("warning\n");
    QNLogError("error\n");
    const std::string text = ReadFile(mDir + "/logs/logtest.log");
    EXPECT_EQ(text.find(": runtime\n"), std::string::npos);
    EXPECT_EQ(text.find(": debug\n"), std::string::npos);
    EXPECT_EQ(text.find(": warning\n"), std::string::npos);
    EXPECT_NE(text.find("info: info\n"), std::string::npos);
    EXPECT_NE(text.find("trace: runtime again\n"), std::string::npos);
    EXPECT_NE(text.find("error: error\n"), std::string::npos);
}

TEST_F(QNLogTest, OneFilePerProcessNamedAfterTheApplicationOrTheDevice)
{
    // The child has its own pid and memory, so its name changes never reach the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        QUENRA_DEVICE_APP_NAME = "z6Pro3.qndevice-plugin";
        QNLogInfo("from the plug-in host\n");
        // The '/' in the name becomes '_' in the file name.
        QNLogSetOutputFile("device_z6/Pro3");
        QNLogInfo("from the device\n");
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    QNLogInfo("from the parent\n");

    const std::string childTag = "[" + std::to_string(child) + "] ";
    const std::string host = ReadFile(mDir + "/logs/z6Pro3.qndevice-plugin.log");
    EXPECT_NE(host.find("z6Pro3.qndevice-plugin" + childTag + "info: from the plug-in host\n"),
              std::string::npos);
    // A '/' in a device name does not leave the log folder.
    const std::string device = ReadFile(mDir + "/logs/device_z6_Pro3.log");
    EXPECT_NE(device.find(childTag + "info: from the device\n"), std::string::npos);
    const std::string parent = ReadFile(mDir + "/logs/logtest.log");
    EXPECT_NE(parent.find("[" + std::to_string(::getpid()) + "] info: from the parent\n"), std::string::npos);
    // The device lines went only to the child's device file.
    EXPECT_EQ(parent.find("from the device"), std::string::npos);
    // The child's change of name did not reach the parent.
    EXPECT_EQ(QUENRA_DEVICE_APP_NAME.get(), "logtest");
}

TEST_F(QNLogTest, FallsBackToStderrWhenTheFileCannotBeWritten)
{
    struct Case
    {
        const char* what;
        std::string dir;
    };
    // A folder below a plain file cannot be made; a symlink in place of the log file is not followed.
    std::ofstream(mDir + "/plain") << "x";
    ASSERT_EQ(::mkdir((mDir + "/linked").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((mDir + "/target").c_str(), (mDir + "/linked/logtest.log").c_str()), 0);
    // Each case repoints the log folder, so the logger retries opening the file there and falls
    // back.
    for (const Case& test : {Case{"folder", mDir + "/plain/logs"}, Case{"symlink", mDir + "/linked"}}) {
        configure(test.dir, "info");
        ::testing::internal::CaptureStderr();
        QNLogInfo("still logged: %d\n", 42);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("logging to stderr"), std::string::npos) << test.what;
        EXPECT_NE(err.find("info: still logged: 42\n"), std::string::npos) << test.what;
    }
    struct stat info = {};
    // The target is still missing, so opening the log did not go through the symlink.
    EXPECT_NE(::stat((mDir + "/target").c_str(), &info), 0) << "the symlink was followed";
}

// A log file that opens but takes no lines (its disk full) is said once on stderr, and
// its lines go there while it takes none.
TEST_F(QNLogTest, ALogThatCannotBeWrittenIsSaidOnceAndItsLinesGoToStderr)
{
    // /dev/full opens, but every write fails with ENOSPC.
    QNLogSetOutputFile("/dev/full");
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i)
        QNLogInfo("line %d\n", i);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string note = "log file '/dev/full' cannot be written (No space left on device)";
    const auto first = err.find(note);
    EXPECT_NE(first, std::string::npos) << err;
    // No second note after the first: the failure is reported once across three lines.
    EXPECT_EQ(err.find(note, first + 1), std::string::npos) << err;
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(err.find("info: line " + std::to_string(i) + "\n"), std::string::npos) << err;
}

TEST_F(QNLogTest, AChildForkedWhileAnotherThreadLogsCanLog)
{
    std::atomic<bool> done{false};
    // Logging in a loop makes it likely that a fork lands while this thread holds the logger's
    // lock.
    std::thread chatter([&] {
        while (!done)
            QNLogInfo("busy\n");
    });
    // Fifty forks raise the chance of hitting that moment.
    for (int i = 0; i < 50; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::alarm(10); // a child stuck on an inherited lock dies instead of hanging the test
            QNLogInfo("child %d\n", i);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " status " << status;
    }
    done = true;
    chatter.join();
    // The last child wrote into the parent's file, since it keeps the same application name.
    EXPECT_NE(ReadFile(mDir + "/logs/logtest.log").find("info: child 49\n"), std::string::npos);
}
