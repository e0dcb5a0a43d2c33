/*
 * Tests LaunchAsUser. When run as root, a shell is launched for the "nobody" user. It writes its
 * uid, groups, environment, open descriptors and standard streams into a world-writable temporary
 * folder. The test then checks that the program got only that user's identity and the given
 * environment, no descriptor of the test process, and /dev/null as every standard stream. A second
 * test checks that refused launches return -1: a missing program, an empty argument list and,
 * under root, root as the target user.
 */
#include "QuenraDevice/UserLaunch.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

using namespace QuenraDevice;
using QuenraDeviceTest::TempFolder;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

int waitForExit(pid_t child)
{
    int status = 0;
    // Waits again when a signal interrupts the wait.
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal gives -1, so the caller's check for 0 fails.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(UserLaunch, ProgramRunsAsTheUserWithOnlyTheUsersEnvironmentAndNoInheritedDescriptors)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing user needs root";
    ConsoleUser user;
    ASSERT_TRUE(LookUpUserByName("nobody", user));
    user.environment = {"HOME=" + user.home, "PATH=/usr/bin:/bin", "QND_TEST_MARK=session"};

    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    ASSERT_EQ(chmod(folder.path().c_str(), 0777), 0); // the user writes its answers here
    // Set only in the test process; the launched program must not see it, as checked below.
    setenv("QND_TEST_DAEMON_ONLY", "1", 1);
    // A descriptor of the daemon's that must not reach the program.
    const int daemonFd = dup2(STDERR_FILENO, 57);
    ASSERT_EQ(daemonFd, 57);

    std::string problem;
    // The list starts with argv[0], so with sh -c the folder path after the script becomes the
    // script's $0.
    const pid_t child =
        LaunchAsUser(user, "/bin/sh",
                     {"notifier", "-c",
                      "id -u > \"$0/uid\"; id -G > \"$0/groups\"; env > \"$0/env\"; "
                      "ls /proc/self/fd > \"$0/fds\"; "
                      "printf '%s\\n' \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
                      "\"$(readlink /proc/$$/fd/2)\" > \"$0/std\"",
                      folder.path()},
                     &problem);
    // Closed once the child exists, so the test process is left as it was.
    close(daemonFd);
    ASSERT_GT(child, 0) << problem;
    ASSERT_EQ(waitForExit(child), 0);

    EXPECT_EQ(readFile(folder.path() + "/uid"), std::to_string(user.uid) + "\n");
    // The user's own groups only: none of root's.
    EXPECT_EQ(readFile(folder.path() + "/groups"), std::to_string(user.gid) + "\n");
    const std::string environment = readFile(folder.path() + "/env");
    EXPECT_NE(environment.find("QND_TEST_MARK=session"), std::string::npos);
    EXPECT_EQ(environment.find("QND_TEST_DAEMON_ONLY"), std::string::npos);
    std::istringstream fds(readFile(folder.path() + "/fds"));
    std::vector<std::string> open;
    for (std::string fd; fds >> fd;)
        open.push_back(fd);
    // Descriptor 0 shows the listing was read; only presence or absence is checked, since ls also
    // holds the directory it reads open.
    EXPECT_NE(std::find(open.begin(), open.end(), "0"), open.end());
    EXPECT_EQ(std::find(open.begin(), open.end(), "57"), open.end());
    // Nor its standard streams: the daemon's standard error is its log.
    EXPECT_EQ(readFile(folder.path() + "/std"), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(UserLaunch, FailuresAreAnsweredNotGuessed)
{
    ConsoleUser user;
    // Root asks for uid 65534 so that the target is not root; others use their own uid, because
    // they cannot change user. "nobody" is the fallback.
    ASSERT_TRUE(LookUpUserById(geteuid() == 0 ? 65534 : geteuid(), user) || LookUpUserByName("nobody", user));
    user.environment = {"PATH=/usr/bin:/bin"};

    std::string problem;
    EXPECT_EQ(LaunchAsUser(user, "/nonexistent/notifier", {"notifier"}, &problem), -1);
    EXPECT_NE(problem.find("cannot run it"), std::string::npos) << problem;
    // With no argv[0], the launch is refused.
    EXPECT_EQ(LaunchAsUser(user, "/bin/true", {}, &problem), -1);

    if (geteuid() == 0) {
        ConsoleUser root;
        ASSERT_TRUE(LookUpUserById(0, root));
        // Root is refused as the target even when the caller is root.
        EXPECT_EQ(LaunchAsUser(root, "/bin/true", {"true"}, &problem), -1);
        EXPECT_EQ(problem, "will not start a program as root");
    }
}
