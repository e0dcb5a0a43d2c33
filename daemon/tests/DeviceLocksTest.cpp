// What the daemon learns of device locks from the commands it hands to plug-ins and the
// answers it sees, and how a lock is handed to the instrument's next plug-in.

#include "DeviceLocks.h"
#include "PluginLocks.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNString.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Clock = DeviceLocks::Clock;
using std::chrono::seconds;

const std::string kPath = "/sys/devices/qnd-sim/usb1/1-1";
const std::string kOtherPath = "/sys/devices/qnd-sim/usb1/1-2";

// A command as the daemon reads it, from `sender` with `ticket`.
qndd::ReceivedCommand Received(const std::string& name, const std::string& sender, const std::string& ticket)
{
    static std::vector<QuenraDevice::Held<QNDeviceCommandRef>> commands;
    QuenraDevice::Held<QNStringRef> text(QNStringCreateWithCString(name.c_str()));
    commands.emplace_back(QNDeviceCommandCreate(text.get()));
    qndd::ReceivedCommand received(commands.back().get());
    received.sender = sender;
    received.source = sender.empty() ? "" : "app-" + sender.substr(0, sender.find('-'));
    received.key = sender + "|" + ticket;
    return received;
}

class DeviceLocksTest : public testing::Test
{
protected:
    // Hands `name` from `sender` to the plug-in at `at` and answers it with `code`.
    void pass(const std::string& name, const std::string& sender, int code, Clock::time_point at,
              const std::string& path = kPath)
    {
        const qndd::ReceivedCommand command = Received(name, sender, std::to_string(++mTicket));
        mLocks.commandDelivered(path, command, at);
        mLocks.responseSeen(command.key, code);
    }
    std::string holder(Clock::time_point at, const std::string& path = kPath)
    {
        const auto lock = mLocks.lockOn(path, at);
        return lock ? lock->holder : "";
    }

    DeviceLocks mLocks;
    const Clock::time_point mStart = Clock::now();
    int mTicket = 0;
};

TEST_F(DeviceLocksTest, ALockItsPluginGrantedIsKeptUntilUnlockedByItsHolder)
{
    pass("Lock", "100-a", 0, mStart);
    const auto lock = mLocks.lockOn(kPath, mStart + seconds(2));
    ASSERT_TRUE(lock);
    EXPECT_EQ(lock->holder, "100-a");
    EXPECT_EQ(lock->holderName, "app-100");
    EXPECT_DOUBLE_EQ(lock->secondsSinceRenewed, 2.0);
    EXPECT_EQ(holder(mStart, kOtherPath), "");

    // Another's Unlock (answered 0 by the plug-in) and refused commands change nothing.
    pass("Unlock", "200-b", 0, mStart + seconds(3));
    pass("Lock", "200-b", -1022, mStart + seconds(3));
    EXPECT_EQ(holder(mStart + seconds(4)), "100-a");

    pass("Unlock", "100-a", 0, mStart + seconds(5));
    EXPECT_EQ(holder(mStart + seconds(5)), "");
}

TEST_F(DeviceLocksTest, OnlyAnsweredLocksCount)
{
    // Not answered yet, refused, or answered by the daemon for a plug-in that ended.
    mLocks.commandDelivered(kPath, Received("Lock", "100-a", "late"), mStart);
    EXPECT_EQ(holder(mStart), "");
    pass("Lock", "100-a", -1022, mStart);
    pass("Lock", "100-a", 23, mStart);
    EXPECT_EQ(holder(mStart), "");
    // The late answer of the first.
    mLocks.responseSeen("100-a|late", 0);
    EXPECT_EQ(holder(mStart), "100-a");
    // A command without a sender takes no lock.
    pass("Lock", "", 0, mStart, kOtherPath);
    EXPECT_EQ(holder(mStart, kOtherPath), "");
}

TEST_F(DeviceLocksTest, TheHoldersCommandsKeepItAndItRunsOutAfterTheLongestLock)
{
    pass("Lock", "100-a", 0, mStart);
    pass("SetMode", "200-b", -1022, mStart + seconds(20)); // another's: no renewal
    pass("Echo", "100-a", 0, mStart + seconds(25));
    const auto lock = mLocks.lockOn(kPath, mStart + seconds(50));
    ASSERT_TRUE(lock);
    EXPECT_DOUBLE_EQ(lock->secondsSinceRenewed, 25.0);
    EXPECT_EQ(holder(mStart + seconds(55)), "");

    // Once run out, the old holder's commands do not bring it back; a new Lock does.
    pass("Echo", "100-a", 0, mStart + seconds(60));
    EXPECT_EQ(holder(mStart + seconds(61)), "");
    pass("Lock", "200-b", 0, mStart + seconds(62));
    EXPECT_EQ(holder(mStart + seconds(63)), "200-b");
}

TEST_F(DeviceLocksTest, AHolderThatLeavesAndAnInstrumentThatGoesEndTheLock)
{
    pass("Lock", "100-a", 0, mStart);
    pass("Lock", "200-b", 0, mStart, kOtherPath);
    mLocks.holderLeft("100-a");
    EXPECT_EQ(holder(mStart), "");
    EXPECT_EQ(holder(mStart, kOtherPath), "200-b");
    mLocks.forget(kOtherPath);
    EXPECT_EQ(holder(mStart, kOtherPath), "");

    // A Lock answered after its sender left is no one's.
    mLocks.commandDelivered(kPath, Received("Lock", "300-c", "9"), mStart);
    mLocks.holderLeft("300-c");
    mLocks.responseSeen("300-c|9", 0);
    EXPECT_EQ(holder(mStart), "");

    pass("Lock", "100-a", 0, mStart);
    mLocks.forgetAll();
    EXPECT_EQ(holder(mStart), "");
}

// Each user's unanswered Locks are bounded on their own: another user's burst of Locks
// (from many processes, each refused in turn by the plug-in) never pushes out the Lock of a
// holder whose answer is still to come, so the lock is known, and handed on after a crash.
TEST_F(DeviceLocksTest, UnansweredLocksAreBoundedPerUser)
{
    // Processes "1xx-" are user 1, "2xx-" user 2.
    auto senders = std::make_shared<SenderDirectory>();
    senders->setLookup(
        [](const std::string& sender) -> std::optional<std::int64_t> { return sender[0] - '0'; });
    mLocks.setSenders(senders);
    mLocks.commandDelivered(kPath, Received("Lock", "100-a", "held"), mStart);
    for (std::size_t i = 0; i <= DeviceLocks::kMostAwaitedPerUser; ++i)
        mLocks.commandDelivered(kPath, Received("Lock", "2" + std::to_string(i) + "-b", "t"),
                                mStart + std::chrono::milliseconds(i + 1));
    mLocks.responseSeen("100-a|held", 0);
    EXPECT_EQ(holder(mStart + seconds(1)), "100-a") << "another user's Locks pushed the holder's out";

    // One user's own burst lets that user's oldest go.
    for (std::size_t i = 0; i <= DeviceLocks::kMostAwaitedPerUser; ++i)
        mLocks.commandDelivered(kOtherPath, Received("Lock", "100-a", "t" + std::to_string(i)),
                                mStart + std::chrono::milliseconds(i));
    mLocks.responseSeen("100-a|t0", 0); // the oldest was let go
    EXPECT_EQ(holder(mStart + seconds(1), kOtherPath), "");
    mLocks.responseSeen("100-a|t1", 0);
    EXPECT_EQ(holder(mStart + seconds(1), kOtherPath), "100-a");
}

TEST(HandedLock, WrittenByTheDaemonReadByThePlugin)
{
    qndd::PluginLaunchRequest request;
    // Only the daemon hands a lock: one in its own environment goes.
    request.environment = {"QND_DEVICE_LOCK=1|999-forged|x", "QND_OTHER=1"};
    qndd::HandDeviceLockToPlugin(std::nullopt, request);
    EXPECT_EQ(request.environment, std::vector<std::string>{"QND_OTHER=1"});

    qndd::HandDeviceLockToPlugin(QuenraDevice::HandedLock{"100-a", "some app|x", 4.0}, request);
    ASSERT_EQ(request.environment.size(), 2u);
    const std::string& entry = request.environment[1];
    ASSERT_EQ(entry.rfind("QND_DEVICE_LOCK=", 0), 0u) << entry;
    const auto read = QuenraDevice::DecodeHandedLock(entry.c_str() + entry.find('=') + 1);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->holder, "100-a");
    EXPECT_EQ(read->holderName, "some app|x");
    EXPECT_GE(read->secondsSinceRenewed, 4.0);
    EXPECT_LT(read->secondsSinceRenewed, 10.0);

    // A holder that would not read back the same is not handed.
    EXPECT_EQ(QuenraDevice::EncodeHandedLock({"1|2", "x", 0}), "");
    EXPECT_EQ(QuenraDevice::EncodeHandedLock({"", "x", 0}), "");
    for (const char* bad : {"", "abc|100-a|x", "12x|100-a|x", "|100-a|x", "12||x", "12|100-a", "12"})
        EXPECT_FALSE(QuenraDevice::DecodeHandedLock(bad)) << bad;
    EXPECT_FALSE(QuenraDevice::DecodeHandedLock(nullptr));
}

} // namespace
