/*
 * Tests a watcher of running processes that reports each watched process's end to its owner. The
 * watcher reads processes from a ProcessSource: FakeProcesses serves a map the test edits between
 * passes, and ProcfsProcessSource reads the real system. `Pass` drives one pass by hand, while the
 * last watcher test lets the watch thread run its own passes. The ignore list is passed to the
 * constructor or loaded from a property list.
 */
#include "LegacyQNDHandlerMac.h"
#include "ProcfsProcessSource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct FakeProcesses : ProcessSource
{
    // Held by pointer so the test's edits to the map show in the next pass; the map must outlive
    // the watcher.
    std::map<int, std::string>* running;
    explicit FakeProcesses(std::map<int, std::string>* table) : running(table) {}
    std::vector<int> listProcessIds() override
    {
        // Pid 0 is always listed, but with no name and not running.
        std::vector<int> pids{0};
        for (const auto& entry : *running)
            pids.push_back(entry.first);
        return pids;
    }
    std::string processName(int pid) override
    {
        auto it = running->find(pid);
        return it == running->end() ? std::string() : it->second;
    }
    bool isRunning(int pid) override { return running->count(pid) != 0; }
};

struct CountingOwner : ILegacyQNDHandler
{
    // Atomic so the count can be read while another thread may report.
    std::atomic<int> reports{0};
    void legacyHandlerProcessDidDie(LegacyQNDHandler*) override { ++reports; }
};

// Dead processes are cleared before the list is refilled, so a process gone since the last pass is
// looked at against what the previous pass saw.
void Pass(LegacyQNDHandlerMac& watcher)
{
    watcher.clearDeadProcesses();
    watcher.updateProcessList();
}

TEST(LegacyQNDHandler, ReportsAnEndedProcessOnceAndOnlyWhenSeenBefore)
{
    // Pid 11 has an empty name, which leaves pid 10 as the only process watched.
    std::map<int, std::string> table{{10, "editor"}, {11, ""}};
    CountingOwner owner;
    LegacyQNDHandlerMac watcher(&owner, std::make_unique<FakeProcesses>(&table), {});
    Pass(watcher); // the first pass only fills the map; nameless processes are not watched
    EXPECT_EQ(watcher.watchedCount(), 1u);
    EXPECT_EQ(owner.reports, 0);

    table[12] = "late"; // starts and ends between two passes: never seen, never reported
    table.erase(12);
    table.erase(10);
    Pass(watcher);
    EXPECT_EQ(owner.reports, 1);
    // Pid 10 was already let go of on the pass that reported it, so a further pass reports
    // nothing.
    Pass(watcher);
    EXPECT_EQ(owner.reports, 1);
    EXPECT_EQ(watcher.watchedCount(), 0u);
}

TEST(LegacyQNDHandler, IgnoredNamesAreCutToFifteenCharacters)
{
    std::map<int, std::string> table{{20, "verylongprocess"}, {21, "short"}, {22, "other"}};
    CountingOwner owner;
    // "verylongprocessname" cut to fifteen characters is "verylongprocess", matching pid 20, and
    // "short" matches pid 21, so pid 22 is the only process watched and reported.
    LegacyQNDHandlerMac watcher(&owner, std::make_unique<FakeProcesses>(&table),
                                {"verylongprocessname", "short", "", std::string(1024, 'x')});
    EXPECT_EQ(watcher.ignoreCount(), 2u); // empty and over-long entries are skipped
    Pass(watcher);
    table.clear();
    Pass(watcher);
    EXPECT_EQ(owner.reports, 1); // only "other"
}

TEST(LegacyQNDHandler, LoadsTheIgnoreListFromAPropertyList)
{
    char folder[] = "/tmp/qnd-pignores-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string path = std::string(folder) + "/pignores.plist";
    std::ofstream(path) << R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array><string>alpha</string><integer>3</integer><string>beta</string></array></plist>)";
    // Only string entries are kept; the integer entry is dropped.
    EXPECT_EQ(LegacyQNDHandlerMac::LoadIgnoreList(path), (std::vector<std::string>{"alpha", "beta"}));
    std::ofstream(path) << "not a property list";
    EXPECT_TRUE(LegacyQNDHandlerMac::LoadIgnoreList(path).empty());
    EXPECT_TRUE(LegacyQNDHandlerMac::LoadIgnoreList(std::string(folder) + "/missing").empty());
    std::remove(path.c_str());
    rmdir(folder);
}

TEST(LegacyQNDHandler, AProcessRunningAndCleared)
{
    AProcess self(getpid(), "self");
    EXPECT_TRUE(self.isRunning());
    AProcess init(1, "init"); // another user's process counts as running
    EXPECT_TRUE(init.isRunning());
    // A 2000-character name is kept as its first 1023 characters.
    EXPECT_STREQ(AProcess(5, std::string(2000, 'n').c_str()).name(), std::string(1023, 'n').c_str());
}

// The real watcher on procfs: a child that ends is reported by the watch thread.
TEST(LegacyQNDHandler, WatchThreadReportsAnEndedChild)
{
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child pauses until it is killed, so it ends only when the test chooses.
    if (child == 0) {
        pause();
        _exit(0);
    }
    struct Owner : ILegacyQNDHandler
    {
        std::atomic<int> reports{0};
        void legacyHandlerProcessDidDie(LegacyQNDHandler*) override { ++reports; }
    } owner;
    // Passes run every 20 milliseconds once `HandleLaunches` starts the watch thread.
    LegacyQNDHandlerMac watcher(&owner, std::make_unique<ProcfsProcessSource>(), {},
                                std::chrono::milliseconds(20));
    watcher.HandleLaunches();
    EXPECT_TRUE(watcher.getIsWatching());
    const auto seen = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (watcher.watchedCount() == 0 && std::chrono::steady_clock::now() < seen)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(60)); // at least one full pass has seen the child
    kill(child, SIGKILL);
    // Reaping the child removes its entry from procfs, so the next pass finds it gone.
    waitpid(child, nullptr, 0);
    const auto reported = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (owner.reports == 0 && std::chrono::steady_clock::now() < reported)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The check is "at least one" because other processes on the system may end and be reported
    // too.
    EXPECT_GE(owner.reports, 1);
}

TEST(ProcfsProcessSource, ListsAndNamesThisProcess)
{
    ProcfsProcessSource source;
    const auto pids = source.listProcessIds();
    EXPECT_NE(std::find(pids.begin(), pids.end(), getpid()), pids.end());
    EXPECT_FALSE(source.processName(getpid()).empty());
    // A negative pid has no name.
    EXPECT_TRUE(source.processName(-5).empty());
}

} // namespace
