// A plug-in's life lock: never free while its file cannot be opened, and a refusal that says
// who holds it.

#include "PluginLocks.h"

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/TestFolder.h"
#include "qnd/common/GlobalLock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

constexpr const char* kInstrument = "/sys/devices/pci0000:00/usb1/1-4";

class PluginLocksTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_FALSE(mFolder.path().empty());
        ::setenv("QND_LOCK_DIR", mFolder.path().c_str(), 1);
        QuenraDevice::Settings::Reload();
        qn::GlobalLock::EncodeMutexNameForPlatform(qndd::PluginLifeLockName(kInstrument), mPath);
    }
    void TearDown() override
    {
        ::unsetenv("QND_LOCK_DIR");
        QuenraDevice::Settings::Reload();
    }
    QuenraDevice::Testing::TestFolder mFolder{"plugin-locks"};
    std::string mPath;
};

// Something in the place of the life-lock file that no launch can open: whoever put it there
// may be holding the instrument, so no plug-in starts without the lock.
TEST_F(PluginLocksTest, ALifeLockFileThatCannotBeOpenedCountsAsHeld)
{
    const std::string elsewhere = mFolder / "elsewhere";
    const std::pair<const char*, std::function<void()>> cases[] = {
        {"a symlink", [&] { ASSERT_EQ(::symlink(elsewhere.c_str(), mPath.c_str()), 0); }},
        {"a symlink to a lock file",
         [&] {
             ::close(::open(elsewhere.c_str(), O_RDONLY | O_CREAT, 0600));
             ASSERT_EQ(::symlink(elsewhere.c_str(), mPath.c_str()), 0);
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(mPath.c_str(), 0600), 0); }},
        {"a hard link to another file",
         [&] {
             ::close(::open(elsewhere.c_str(), O_RDONLY | O_CREAT, 0600));
             ASSERT_EQ(::link(elsewhere.c_str(), mPath.c_str()), 0);
         }},
        {"a folder", [&] { ASSERT_EQ(::mkdir(mPath.c_str(), 0700), 0); }},
    };
    for (const auto& [what, plant] : cases) {
        SCOPED_TRACE(what);
        ::unlink(elsewhere.c_str());
        ::unlink(mPath.c_str());
        ::rmdir(mPath.c_str());
        plant();
        bool busy = false;
        const QuenraDevice::UniqueFd lock = qndd::TakePluginLifeLock(kInstrument, busy);
        EXPECT_FALSE(lock);
        EXPECT_TRUE(busy);
        const std::string why = qndd::PluginLifeLockRefusal(kInstrument);
        EXPECT_NE(why.find("plug-in lock file " + mPath + " cannot be opened"), std::string::npos) << why;
    }
    ::unlink(mPath.c_str());
    ::rmdir(mPath.c_str());
    bool busy = true;
    EXPECT_TRUE(qndd::TakePluginLifeLock(kInstrument, busy));
    EXPECT_FALSE(busy);
}

// A process that took the life lock and lives is another daemon (this one's own plug-ins
// were started by this process); one whose taker has ended is a plug-in left by a daemon
// that was killed, which ends on its own.
TEST_F(PluginLocksTest, TheRefusalSaysWhetherAnotherRunningDaemonHoldsTheInstrument)
{
    int toChild[2];
    int fromChild[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(fromChild), 0);
    // keepTaker: the child takes the lock and stays; else it takes it, hands it to a
    // grandchild that stays, and ends.
    const auto holder = [&](bool keepTaker) -> pid_t {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(toChild[1]);
            bool busy = false;
            QuenraDevice::UniqueFd lock = qndd::TakePluginLifeLock(kInstrument, busy);
            if (!lock)
                _exit(1);
            if (!keepTaker && ::fork() != 0)
                _exit(0);
            char byte = 'x';
            if (::write(fromChild[1], &byte, 1) != 1)
                _exit(1);
            // Holds the lock until the test closes its end of the pipe.
            while (::read(toChild[0], &byte, 1) > 0) {
            }
            _exit(0);
        }
        return child;
    };
    char byte = 0;

    const pid_t otherDaemon = holder(true);
    ASSERT_GT(otherDaemon, 0);
    ::close(toChild[0]);
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1);
    bool busy = false;
    EXPECT_FALSE(qndd::TakePluginLifeLock(kInstrument, busy));
    EXPECT_TRUE(busy);
    std::string why = qndd::PluginLifeLockRefusal(kInstrument);
    EXPECT_NE(why.find("served by a plug-in of another running daemon (process " +
                       std::to_string(otherDaemon) + ")"),
              std::string::npos)
        << why;
    EXPECT_EQ(why.find("once that plug-in has ended"), std::string::npos) << why;
    ::close(toChild[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(otherDaemon, &status, 0), otherDaemon);

    ASSERT_EQ(::pipe(toChild), 0);
    const pid_t killedDaemon = holder(false);
    ASSERT_GT(killedDaemon, 0);
    ASSERT_EQ(::waitpid(killedDaemon, &status, 0), killedDaemon);
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 1); // the grandchild holds it now
    ::close(toChild[0]);
    why = qndd::PluginLifeLockRefusal(kInstrument);
    EXPECT_NE(why.find("the instrument's previous plug-in has not let go of it"), std::string::npos) << why;
    ::close(toChild[1]);
    // The grandchild ends once its end of the pipe reads nothing more.
    ::close(fromChild[1]);
    ASSERT_EQ(::read(fromChild[0], &byte, 1), 0);
    ::close(fromChild[0]);
}

} // namespace
