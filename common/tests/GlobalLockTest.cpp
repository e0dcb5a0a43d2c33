#include "qnd/common/GlobalLock.h"

#include <QuenraDevice/Hash.h>
#include <QuenraDevice/QNLog.h>
#include <QuenraDevice/Settings.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

using qn::GlobalLock;

namespace {

std::atomic<int> gSleeps{0};
void CountingSleeper(unsigned)
{
    ++gSleeps;
}

// Waits until `fd` has a byte to read; false after `seconds`.
bool ReadByte(int fd, double seconds)
{
    pollfd entry = {fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(seconds * 1000)) != 1)
        return false;
    char byte;
    return ::read(fd, &byte, 1) == 1;
}

class GlobalLockTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/qndlock-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        mTemp = pattern;
        mLocks = mTemp + "/run/locks";
        ::setenv("QND_LOCK_DIR", mLocks.c_str(), 1);
        ::setenv("QND_LOG_DIR", (mTemp + "/log").c_str(), 1);
        ::setenv("QND_LOG_LEVEL", "debug", 1);
        QuenraDevice::Settings::Reload();
        QNLogReloadSettings();
        QUENRA_DEVICE_APP_NAME = "locktest";
        gSleeps = 0;
        GlobalLock::SetSleeperForTesting(&CountingSleeper);
    }
    void TearDown() override
    {
        GlobalLock::SetSleeperForTesting(nullptr);
        std::system(("rm -rf '" + mTemp + "'").c_str());
    }
    std::string pathFor(const std::string& name) const
    {
        return mLocks + "/" + std::to_string(QuenraDevice::HashText(name));
    }
    std::string log() const
    {
        std::ifstream in(mTemp + "/log/locktest.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::string mTemp;
    std::string mLocks;
};

} // namespace

TEST_F(GlobalLockTest, LockFileIsTheSignedHashInTheLockFolder)
{
    // Two names of equal hash share one lock file; a negative hash keeps its sign.
    std::unordered_map<std::int32_t, std::string> seen;
    std::string first, second, negative;
    for (int i = 0; second.empty() || negative.empty(); ++i) {
        const std::string name = "/sys/devices/usb1/1-" + std::to_string(i);
        const std::int32_t hash = QuenraDevice::HashText(name);
        if (hash < 0 && negative.empty())
            negative = name;
        auto [it, added] = seen.emplace(hash, name);
        if (!added && second.empty()) {
            first = it->second;
            second = name;
        }
    }
    std::string a, b, c;
    GlobalLock::EncodeMutexNameForPlatform(first, a);
    GlobalLock::EncodeMutexNameForPlatform(second, b);
    GlobalLock::EncodeMutexNameForPlatform(negative, c);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, pathFor(first));
    EXPECT_EQ(c.substr(mLocks.size()),
              "/-" + std::to_string(-static_cast<std::int64_t>(QuenraDevice::HashText(negative))));
    {
        GlobalLock lock(first);
        EXPECT_TRUE(lock.isHeld());
        EXPECT_EQ(lock.path(), a);
    }
    const std::string text = log();
    EXPECT_NE(text.find("[GlobalLock] - lock name for '" + first + "' is '" + a + "'\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("Trying to open mutex...\n"), std::string::npos);
    EXPECT_NE(text.find("Obtained the mutex named " + a + "\n"), std::string::npos);
}

TEST_F(GlobalLockTest, ExcludesOtherProcessesAndKeepsItsFileAtRelease)
{
    const std::string name = "/sys/devices/pci0000:00/usb1/1-2";
    int obtained[2];
    int proceed[2];
    ASSERT_EQ(::pipe(obtained), 0);
    ASSERT_EQ(::pipe(proceed), 0);
    auto lock = std::make_unique<GlobalLock>(name);
    ASSERT_TRUE(lock->isHeld());
    struct stat before = {};
    ASSERT_EQ(::stat(pathFor(name).c_str(), &before), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        GlobalLock mine(name);
        if (!mine.isHeld() || ::write(obtained[1], "x", 1) != 1)
            ::_exit(2);
        ::_exit(ReadByte(proceed[0], 20) ? 0 : 3); // hold until the parent says
    }
    EXPECT_FALSE(ReadByte(obtained[0], 0.3)) << "the child took a lock the parent holds";
    lock.reset();
    struct stat after = {};
    ASSERT_EQ(::stat(pathFor(name).c_str(), &after), 0) << "release removed the lock file";
    EXPECT_EQ(before.st_ino, after.st_ino);
    ASSERT_TRUE(ReadByte(obtained[0], 10));

    // While the child holds it, a newcomer waits on the same file.
    std::atomic<bool> parentHolds{false};
    std::thread newcomer([&] {
        GlobalLock again(name);
        parentHolds = again.isHeld();
    });
    EXPECT_FALSE(ReadByte(obtained[0], 0.3));
    EXPECT_FALSE(parentHolds);
    ASSERT_EQ(::write(proceed[1], "x", 1), 1);
    newcomer.join();
    EXPECT_TRUE(parentHolds);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int fd : {obtained[0], obtained[1], proceed[0], proceed[1]})
        ::close(fd);
}

TEST_F(GlobalLockTest, NeverFollowsASymlinkAndBreaksWhatCannotBeALock)
{
    struct Case
    {
        const char* what;
        bool fifo;
    };
    for (const Case& test : {Case{"symlink", false}, Case{"fifo", true}}) {
        const std::string name = std::string("stale ") + test.what;
        const std::string path = pathFor(name);
        const std::string target = mTemp + "/target-" + test.what;
        {
            GlobalLock prepare("folder");
        }
        if (test.fifo)
            ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        else
            ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
        gSleeps = 0;
        GlobalLock lock(name);
        EXPECT_TRUE(lock.isHeld()) << test.what;
        EXPECT_EQ(gSleeps, GlobalLock::kTriesBeforeBreakingLock) << test.what;
        struct stat info = {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode)) << test.what;
        EXPECT_NE(::lstat(target.c_str(), &info), 0) << "the symlink was followed";
    }
    EXPECT_NE(log().find("[GlobalLock] - waited too long, trying to break lock\n"), std::string::npos);
}

namespace {
std::string gHeldPath;
// In the child below: after the break attempt the file must still be there.
void CheckingSleeper(unsigned)
{
    if (++gSleeps > GlobalLock::kTriesBeforeBreakingLock) {
        struct stat info = {};
        ::_exit(::lstat(gHeldPath.c_str(), &info) == 0 ? 0 : 1);
    }
}
} // namespace

TEST_F(GlobalLockTest, AFileThatMayBeHeldIsNeverRemoved)
{
    const std::string name = "unreadable";
    {
        GlobalLock prepare(name);
    }
    gHeldPath = pathFor(name);
    ASSERT_EQ(::chmod(gHeldPath.c_str(), 0), 0);
    ASSERT_EQ(::chmod(mTemp.c_str(), 0755), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Root opens any file: the child takes an ordinary user's identity.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(4);
        gSleeps = 0;
        GlobalLock::SetSleeperForTesting(&CheckingSleeper);
        GlobalLock lock(name);
        ::_exit(5); // never reached: the file cannot be opened
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: removed, 4: no ordinary user, 5: opened";
}

TEST_F(GlobalLockTest, AsRootTheFolderIsRootOwned0755AndFiles0600)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root: checks the folder a root daemon prepares";
    // A tight umask does not keep plug-ins run as another user out of the folder.
    const mode_t old = ::umask(077);
    {
        GlobalLock lock("/sys/devices/usb1/1-3");
        EXPECT_TRUE(lock.isHeld());
    }
    ::umask(old);
    for (const std::string& folder : {mTemp + "/run", mLocks}) {
        struct stat info = {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 0u) << folder;
        EXPECT_EQ(info.st_mode & 07777, 0755u) << folder;
    }
    // Only the owner opens a lock file; one an earlier version left readable is made so.
    const std::string file = pathFor("/sys/devices/usb1/1-3");
    struct stat info = {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    {
        GlobalLock lock("/sys/devices/usb1/1-3");
    }
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A folder someone else may write to is reported, and left as it is.
    ASSERT_EQ(::chmod(mLocks.c_str(), 0777), 0);
    {
        GlobalLock lock("/sys/devices/usb1/1-3");
        EXPECT_TRUE(lock.isHeld());
    }
    ASSERT_EQ(::stat(mLocks.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0777u);
    EXPECT_NE(log().find("QND_LOCK_DIR=\"" + mLocks +
                         "\" (mode 0777) may be written by other users than its owner"),
              std::string::npos)
        << log();
}

namespace {
// In the child below: a lock taken on a handed-on descriptor never opens the path.
void ExitingSleeper(unsigned)
{
    ::_exit(5);
}
} // namespace

// A process that may not open a lock file takes the lock on the descriptor handed to it,
// found among those listed by the file it is; the lock excludes other processes, and
// other locks of the same process on that descriptor.
TEST_F(GlobalLockTest, AHandedOnDescriptorIsTheLockWhereItsFileCannotBeOpened)
{
    const std::string name = "/sys/devices/usb1/1-4";
    const QuenraDevice::UniqueFd handedOn = GlobalLock::OpenToHandOn(name);
    ASSERT_TRUE(handedOn) << std::strerror(errno);
    const QuenraDevice::UniqueFd other(::open((mTemp + "/other").c_str(), O_RDONLY | O_CREAT, 0600));
    const QuenraDevice::UniqueFd mine(::open(pathFor(name).c_str(), O_RDONLY));
    ASSERT_TRUE(other && mine);
    // Not even the owner's ordinary processes open it now; root's child becomes another user,
    // who may look at the folder as at the daemon's.
    ASSERT_EQ(::chmod(pathFor(name).c_str(), 0), 0);
    ASSERT_EQ(::chmod(mTemp.c_str(), 0755), 0);
    const std::string list = std::to_string(other.get()) + "," + std::to_string(handedOn.get());
    int obtained[2];
    int proceed[2];
    ASSERT_EQ(::pipe(obtained), 0);
    ASSERT_EQ(::pipe(proceed), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(4);
        ::setenv(GlobalLock::kHandedOnVariable, list.c_str(), 1);
        GlobalLock::SetSleeperForTesting(&ExitingSleeper);
        auto lock = std::make_unique<GlobalLock>(name);
        if (!lock->isHeld())
            ::_exit(6);
        std::atomic<bool> secondHeld{false};
        std::thread second([&] { secondHeld = GlobalLock(name).isHeld(); });
        ::poll(nullptr, 0, 300);
        if (secondHeld)
            ::_exit(7);
        if (::write(obtained[1], "x", 1) != 1 || !ReadByte(proceed[0], 20))
            ::_exit(3);
        lock.reset();
        second.join();
        ::_exit(secondHeld ? 0 : 8);
    }
    const bool obtainedIt = ReadByte(obtained[0], 20);
    EXPECT_TRUE(obtainedIt);
    if (obtainedIt) {
        EXPECT_NE(::flock(mine.get(), LOCK_EX | LOCK_NB), 0) << "the child's lock excluded nobody";
    }
    ASSERT_EQ(::write(proceed[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "4: no ordinary user, 5: opened the path, 6: not held, 7: a second lock of the process "
           "was not excluded, 8: nor taken after";
    EXPECT_EQ(::flock(mine.get(), LOCK_EX | LOCK_NB), 0);
    for (int fd : {obtained[0], obtained[1], proceed[0], proceed[1]})
        ::close(fd);
}

// Only a plain file of one link in the lock folder is handed to another process: never what
// a symlink points to, never a file a hard link shares.
TEST_F(GlobalLockTest, OnlyALockFileOfOneLinkIsHandedOn)
{
    {
        GlobalLock prepare("folder");
    }
    const std::string secret = mTemp + "/secret";
    ASSERT_TRUE(QuenraDevice::UniqueFd(::open(secret.c_str(), O_WRONLY | O_CREAT, 0640)));
    struct Case
    {
        const char* name;
        int (*make)(const char* target, const char* path);
    };
    for (const Case& test : {Case{"symlink", &::symlink}, Case{"hard link", &::link}}) {
        ASSERT_EQ(test.make(secret.c_str(), pathFor(test.name).c_str()), 0) << test.name;
        EXPECT_FALSE(GlobalLock::OpenToHandOn(test.name)) << test.name;
    }
    struct stat info = {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "the linked file was changed";

    if (::geteuid() != 0)
        return;
    // As root, a lock file another user made becomes root's alone.
    const std::string path = pathFor("made by another");
    ASSERT_TRUE(QuenraDevice::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT, 0666)));
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    EXPECT_TRUE(GlobalLock::OpenToHandOn("made by another"));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}
