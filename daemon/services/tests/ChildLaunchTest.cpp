#include "qndd/ChildLaunch.h"

#include "QuenraDevice/ConsoleUser.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

using qndd::ChildLaunch;
using qndd::ChildLaunchRequest;
using QuenraDeviceTest::TempFolder;

namespace {

int WaitForExit(pid_t child)
{
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// "name: value" lines the child wrote to its standard output.
std::map<std::string, std::string> ReadAnswers(const std::string& path)
{
    std::ifstream in(path);
    std::map<std::string, std::string> answers;
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(':');
        if (colon != std::string::npos)
            answers[line.substr(0, colon)] = line.substr(colon + 1);
    }
    return answers;
}

// True once `pid` runs `sleep` and waits in its sleep call. Its name changes at exec, before the
// dynamic loader has opened and closed its libraries (at the lowest free descriptor), so a
// child seen by name alone may still hold one of them.
bool SleepsInSleep(pid_t pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string comm;
    std::getline(std::ifstream(proc + "/comm"), comm);
    if (comm != "sleep")
        return false;
    long number = -1;
    std::ifstream(proc + "/syscall") >> number;
    return number == SYS_clock_nanosleep
#ifdef SYS_nanosleep
           || number == SYS_nanosleep
#endif
        ;
}

// Raises the soft descriptor limit as the daemon does for its clients, and puts it back.
class RaisedDescriptorLimit
{
public:
    RaisedDescriptorLimit()
    {
        getrlimit(RLIMIT_NOFILE, &mSaved);
        rlimit raised = mSaved;
        raised.rlim_cur = std::min<rlim_t>(mSaved.rlim_max, 8192);
        setrlimit(RLIMIT_NOFILE, &raised);
    }
    ~RaisedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &mSaved); }
    rlim_t current() const
    {
        rlimit now{};
        getrlimit(RLIMIT_NOFILE, &now);
        return now.rlim_cur;
    }

private:
    rlimit mSaved{};
};

} // namespace

// The whole sequence on one child: what it is handed and nothing else of the parent's, the
// usual descriptor limit, no blocked or ignored signals, and (as root) the user's identity only.
TEST(ChildLaunch, TheChildGetsOnlyWhatItIsGiven)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    const RaisedDescriptorLimit limit;
    if (limit.current() <= qndd::kChildDescriptorLimit)
        GTEST_SKIP() << "the descriptor limit cannot be raised here";

    // The parent's state that must not reach the program: an open descriptor without
    // close-on-exec, a blocked signal, an ignored one.
    const int leaked = dup2(STDERR_FILENO, 57);
    ASSERT_EQ(leaked, 57);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigset_t saved;
    pthread_sigmask(SIG_BLOCK, &blocked, &saved);
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    struct sigaction savedAction
    {
    };
    sigaction(SIGPIPE, &ignore, &savedAction);

    ChildLaunchRequest request;
    request.executable = "/bin/sh";
    // Its answers, then a wait in a program that opens nothing, whose descriptors the test reads.
    request.arguments = {"child", "-c",
                         "echo \"limit:$(ulimit -n)\"; echo \"uid:$(id -ru)\"; echo \"euid:$(id -u)\"; "
                         "echo \"gid:$(id -g)\"; echo \"groups:$(id -G)\"; "
                         "grep -E '^Sig(Blk|Ign):' /proc/$$/status | tr -d '\\t'; echo \"pwd:$(pwd)\"; "
                         "exec sleep 30"};
    request.environment = {"PATH=/usr/bin:/bin"};
    request.outputPath = folder.path() + "/answers";
    request.workingFolder = "/";
    std::ofstream(request.outputPath).close();
    for (const char* name : {"/handed-on-a", "/handed-on-b"})
        request.handedOn.emplace_back(
            open((folder.path() + name).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
    QuenraDevice::ConsoleUser nobody;
    const bool asRoot = geteuid() == 0 && QuenraDevice::LookUpUserByName("nobody", nobody);
    if (asRoot) {
        request.changeUser = true;
        request.uid = nobody.uid;
        request.gid = nobody.gid;
        ASSERT_TRUE(qndd::ListUserGroups(nobody.name, nobody.gid, request.groups));
    }

    int error = 0;
    std::unique_ptr<ChildLaunch> child = ChildLaunch::Start(request, error);
    sigaction(SIGPIPE, &savedAction, nullptr);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(leaked);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->waitForExec(10));
    EXPECT_FALSE(child->failure()) << child->failure()->describe();
    // Its standard descriptors and the two handed on: not the report pipe (closed at exec),
    // not the parent's 57.
    const std::string fds = "/proc/" + std::to_string(child->pid()) + "/fd";
    bool sleeping = false;
    for (int attempt = 0; attempt < 3000 && !(sleeping = SleepsInSleep(child->pid())); ++attempt)
        usleep(10 * 1000);
    std::set<int> kept;
    for (const auto& entry : std::filesystem::directory_iterator(fds))
        kept.insert(std::stoi(entry.path().filename().string()));
    kill(child->pid(), SIGKILL);
    WaitForExit(child->pid());
    ASSERT_TRUE(sleeping);
    EXPECT_EQ(kept, (std::set<int>{0, 1, 2, 4, 5}));

    auto answers = ReadAnswers(request.outputPath);
    EXPECT_EQ(answers["limit"], std::to_string(qndd::kChildDescriptorLimit));
    EXPECT_EQ(answers["SigBlk"], "0000000000000000");
    EXPECT_EQ(answers["SigIgn"], "0000000000000000");
    EXPECT_EQ(answers["pwd"], "/");
    if (asRoot) {
        EXPECT_EQ(answers["uid"], std::to_string(nobody.uid));
        EXPECT_EQ(answers["euid"], std::to_string(nobody.uid));
        EXPECT_EQ(answers["gid"], std::to_string(nobody.gid));
        // The user's own groups only: none of root's.
        EXPECT_EQ(answers["groups"], std::to_string(nobody.gid));
    }
}

TEST(ChildLaunch, FailuresBeforeTheProgramAreReportedThroughThePipe)
{
    ChildLaunchRequest request;
    request.executable = "/nonexistent/program";
    request.arguments = {"program"};
    request.failureStatus = 99;
    int error = 0;
    std::unique_ptr<ChildLaunch> child = ChildLaunch::Start(request, error);
    ASSERT_TRUE(child) << error;
    ASSERT_TRUE(child->waitForExec(10));
    ASSERT_TRUE(child->failure());
    EXPECT_EQ(child->failure()->step, qndd::ChildStep::Exec);
    EXPECT_EQ(child->failure()->error, ENOENT);
    EXPECT_EQ(child->failure()->describe(), "execve: No such file or directory");
    EXPECT_EQ(WaitForExit(child->pid()), 99);
    // Read once: asking again neither waits nor changes the answer.
    EXPECT_TRUE(child->waitForExec(10));
    EXPECT_EQ(child->failure()->step, qndd::ChildStep::Exec);

    // A user it cannot become: the child never runs half switched.
    if (geteuid() != 0) {
        request.executable = "/bin/true";
        request.changeUser = true;
        request.uid = 0;
        request.gid = 0;
        child = ChildLaunch::Start(request, error);
        ASSERT_TRUE(child) << error;
        ASSERT_TRUE(child->waitForExec(10));
        ASSERT_TRUE(child->failure());
        EXPECT_NE(child->failure()->step, qndd::ChildStep::Exec);
        EXPECT_EQ(WaitForExit(child->pid()), 99);
    }
}

TEST(ChildLaunch, RequestsThatCannotBeMetAreRefusedBeforeFork)
{
    int error = 0;
    ChildLaunchRequest request;
    request.executable = "/bin/true";
    EXPECT_FALSE(ChildLaunch::Start(request, error)); // no argument vector
    EXPECT_EQ(error, EINVAL);
    request.arguments = {"true"};
    for (std::size_t i = 0; i <= qndd::kMostHandedOnDescriptors; ++i)
        request.handedOn.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    error = 0;
    EXPECT_FALSE(ChildLaunch::Start(request, error));
    EXPECT_EQ(error, EINVAL);

    std::vector<gid_t> groups;
    EXPECT_TRUE(qndd::ListUserGroups("root", 0, groups));
    EXPECT_NE(std::find(groups.begin(), groups.end(), 0u), groups.end());
}

namespace {

// How a program that must stay out of its user's reach fares: the same `sleep`, readable by
// that user or execute-only, started with or without a user change.
struct ReachCase
{
    const char* name;
    bool executeOnlyCopy; // the program: a copy of sleep that only root may read, or sleep itself
    bool changeUser;
    std::optional<qndd::ChildStep> failure; // none: it runs
};

// Whether a process of `uid` may attach to `pid` (and lets go of it at once).
bool MayAttachAs(uid_t uid, gid_t gid, pid_t pid)
{
    const pid_t tracer = fork();
    if (tracer == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(2);
        _exit(ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) == 0 ? 0 : 1);
    }
    return tracer > 0 && WaitForExit(tracer) == 0;
}

} // namespace

// The kernel starts a program that its user cannot read non-dumpable: `sleep` never asks for it
// itself, so whatever is seen of it right after its exec is the kernel's doing. A program the
// user could read is never started as that user.
TEST(ChildLaunch, AProgramKeptOutOfItsUsersReachStartsNonDumpableOrNotAtAll)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "changing user needs root";
    QuenraDevice::ConsoleUser nobody;
    if (!QuenraDevice::LookUpUserByName("nobody", nobody))
        GTEST_SKIP() << "no user 'nobody'";
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    ASSERT_EQ(chmod(folder.path().c_str(), 0755), 0);
    const std::string copy = folder.path() + "/sleep";
    std::filesystem::copy_file("/bin/sleep", copy);
    ASSERT_EQ(chmod(copy.c_str(), 0711), 0);

    const ReachCase cases[] = {
        {"execute-only, as the user", true, true, std::nullopt},
        {"readable, as the user", false, true, qndd::ChildStep::ReadableProgram},
        {"readable, without a user change", false, false, std::nullopt},
    };
    for (const ReachCase& test : cases) {
        SCOPED_TRACE(test.name);
        ChildLaunchRequest request;
        request.executable = test.executeOnlyCopy ? copy : "/bin/sleep";
        request.arguments = {"sleep", "30"};
        request.executeOnly = true;
        request.changeUser = test.changeUser;
        request.uid = nobody.uid;
        request.gid = nobody.gid;
        int error = 0;
        std::unique_ptr<ChildLaunch> child = ChildLaunch::Start(request, error);
        ASSERT_TRUE(child) << error;
        ASSERT_TRUE(child->waitForExec(10));
        if (test.failure) {
            ASSERT_TRUE(child->failure());
            EXPECT_EQ(child->failure()->step, *test.failure);
            EXPECT_EQ(child->failure()->describe().rfind("the program can be read by the user it runs as", 0),
                      0u)
                << child->failure()->describe();
            EXPECT_EQ(WaitForExit(child->pid()), 127);
            continue;
        }
        ASSERT_FALSE(child->failure()) << child->failure()->describe();
        if (test.changeUser) {
            // Its /proc files are root's, as the kernel makes them for a non-dumpable process, and
            // its user may not attach to it.
            struct stat status
            {
            };
            ASSERT_EQ(stat(("/proc/" + std::to_string(child->pid()) + "/status").c_str(), &status), 0);
            EXPECT_EQ(status.st_uid, 0u);
            EXPECT_FALSE(MayAttachAs(nobody.uid, nobody.gid, child->pid()));
        }
        kill(child->pid(), SIGKILL);
        WaitForExit(child->pid());
    }
}
