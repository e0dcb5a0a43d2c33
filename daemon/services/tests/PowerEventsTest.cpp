#include "QuenraDevice/PowerEvents.h"
#include "FakeLogind.h"
#include "QuenraDevice/RunLoop.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

using namespace QuenraDevice;
using QuenraDeviceTest::PrivateBus;
using QuenraDeviceTest::TempFolder;

namespace {

class TestSource : public RunLoopSource
{
public:
    void invalidate() override { mValid = false; }
    bool isValid() const override { return mValid; }

private:
    bool mValid = true;
};

// Runs both ends of the bus until `done` answers true; false when that takes too long.
bool pump(LogindPowerEvents& watcher, FakeLogind& logind, const std::function<bool()>& done)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        logind.process();
        watcher.processBus();
        if (done())
            return true;
        pollfd fds[2] = {{logind.descriptor(), POLLIN, 0}, {watcher.busDescriptor(), POLLIN, 0}};
        poll(fds, watcher.busDescriptor() >= 0 ? 2 : 1, 100);
    }
    return false;
}

} // namespace

TEST(PowerEvents, FakeDeliversOnlyWhileWatching)
{
    FakePowerEvents fake;
    std::vector<PowerEvent> seen;
    EXPECT_FALSE(fake.inject(PowerEvent::WillSleep));
    EXPECT_FALSE(fake.stopWatching());
    EXPECT_TRUE(fake.startWatching([&seen](PowerEvent event) { seen.push_back(event); }));
    EXPECT_FALSE(fake.startWatching([](PowerEvent) {}));
    EXPECT_TRUE(fake.inject(PowerEvent::WillSleep));
    fake.allowSleep();
    EXPECT_TRUE(fake.inject(PowerEvent::HasPoweredOn));
    EXPECT_TRUE(fake.stopWatching());
    EXPECT_FALSE(fake.inject(PowerEvent::WillSleep));
    EXPECT_EQ(seen, (std::vector<PowerEvent>{PowerEvent::WillSleep, PowerEvent::HasPoweredOn}));
    EXPECT_EQ(fake.allowSleepCount(), 1);
}

TEST(PowerEvents, NoBusMeansNoEventsAndNoFailure)
{
    TempFolder folder;
    int watched = 0;
    LogindPowerEvents watcher(
        [&watched](int, std::function<void()>) {
            ++watched;
            return std::make_shared<TestSource>();
        },
        "unix:path=" + folder.path() + "/no-bus-here");
    EXPECT_TRUE(watcher.startWatching([](PowerEvent) { ADD_FAILURE() << "no event expected"; }));
    EXPECT_EQ(watcher.busDescriptor(), -1);
    EXPECT_EQ(watched, 0);
    watcher.processBus();
    watcher.allowSleep();
    EXPECT_FALSE(watcher.holdsInhibitor());
    EXPECT_FALSE(watcher.startWatching([](PowerEvent) {}));
    EXPECT_TRUE(watcher.stopWatching());
    EXPECT_FALSE(watcher.stopWatching());
}

TEST(PowerEvents, SleepWaitsForTheSuspendWorkAndWakeTakesANewInhibitor)
{
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());

    std::shared_ptr<TestSource> source;
    int watchedFd = -1;
    LogindPowerEvents watcher(
        [&](int fd, std::function<void()>) {
            watchedFd = fd;
            source = std::make_shared<TestSource>();
            return source;
        },
        bus.address());

    std::vector<PowerEvent> seen;
    bool workDoneWhenCalled = false;
    ASSERT_TRUE(watcher.startWatching([&](PowerEvent event) {
        seen.push_back(event);
        if (event == PowerEvent::WillSleep)
            workDoneWhenCalled = logind.released(0);
    }));
    ASSERT_GE(watcher.busDescriptor(), 0);
    EXPECT_EQ(watchedFd, watcher.busDescriptor());

    // Start: one delay inhibitor for sleep.
    ASSERT_TRUE(pump(watcher, logind, [&] { return watcher.holdsInhibitor(); }));
    EXPECT_EQ(logind.inhibitCount(), 1);
    EXPECT_EQ(logind.lastInhibitArguments, "sleep|qndd|delay");
    EXPECT_FALSE(logind.released(0));

    // Sleep: the event comes while the inhibitor still holds the system back, and the
    // inhibitor goes only when the receiver says its work is done.
    logind.prepareForSleep(true);
    ASSERT_TRUE(pump(watcher, logind, [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<PowerEvent>{PowerEvent::WillSleep});
    EXPECT_FALSE(workDoneWhenCalled);
    EXPECT_FALSE(logind.released(0));
    EXPECT_TRUE(watcher.holdsInhibitor());
    watcher.allowSleep();
    EXPECT_FALSE(watcher.holdsInhibitor());
    EXPECT_TRUE(logind.released(0, 10000));
    watcher.allowSleep(); // a second "done" is harmless

    // Wake: a new inhibitor for the next sleep, then the event.
    logind.prepareForSleep(false);
    ASSERT_TRUE(pump(watcher, logind, [&] { return seen.size() == 2 && watcher.holdsInhibitor(); }));
    EXPECT_EQ(seen.back(), PowerEvent::HasPoweredOn);
    EXPECT_EQ(logind.inhibitCount(), 2);
    EXPECT_FALSE(logind.released(1));

    // Stop: the inhibitor goes, the loop no longer watches the bus, no more events.
    EXPECT_TRUE(watcher.stopWatching());
    EXPECT_TRUE(logind.released(1, 10000));
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->isValid());
    logind.prepareForSleep(true);
    logind.process();
    watcher.processBus();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(PowerEvents, LateInhibitorIsLetGoAndHandlerMayStopTheWatcher)
{
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());

    LogindPowerEvents watcher(nullptr, bus.address());
    int events = 0;
    ASSERT_TRUE(watcher.startWatching([&](PowerEvent) {
        ++events;
        watcher.stopWatching();
    }));
    // "Done" before logind answered: the inhibitor it then hands out must not be kept,
    // or the next sleep would wait for logind's whole maximum delay.
    watcher.allowSleep();
    ASSERT_TRUE(pump(watcher, logind, [&] { return logind.inhibitCount() == 1 && logind.released(0); }));
    EXPECT_FALSE(watcher.holdsInhibitor());

    // The handler stops the watcher at the first of two notices: the second is dropped
    // and the bus is closed under no one's feet.
    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(pump(watcher, logind, [&] { return events > 0; }));
    logind.process();
    watcher.processBus();
    EXPECT_EQ(events, 1);
    EXPECT_EQ(watcher.busDescriptor(), -1);
}

TEST(PowerEvents, EventsArriveOnTheCallersRunLoop)
{
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    RunLoop& loop = RunLoop::Current();
    const std::shared_ptr<RunLoopSource> logindSource = logind.serveOn(loop);
    ASSERT_TRUE(logindSource);

    LogindPowerEvents watcher(loop, bus.address());
    std::vector<PowerEvent> seen;
    bool onLoop = true;
    // The daemon's way: the suspend work is done inside the callback, then "done".
    ASSERT_TRUE(watcher.startWatching([&](PowerEvent event) {
        onLoop = onLoop && loop.isCurrent();
        seen.push_back(event);
        if (event == PowerEvent::WillSleep)
            watcher.allowSleep();
    }));
    const auto runUntil = [&loop](const std::function<bool()>& done) {
        for (int round = 0; round < 100 && !done(); ++round)
            loop.runFor(0.1, true);
        return done();
    };

    ASSERT_TRUE(runUntil([&] { return watcher.holdsInhibitor(); }));
    logind.prepareForSleep(true);
    ASSERT_TRUE(runUntil([&] { return logind.released(0); }));
    EXPECT_EQ(seen, std::vector<PowerEvent>{PowerEvent::WillSleep});
    logind.prepareForSleep(false);
    ASSERT_TRUE(runUntil([&] { return seen.size() == 2 && watcher.holdsInhibitor(); }));
    EXPECT_EQ(seen.back(), PowerEvent::HasPoweredOn);
    EXPECT_TRUE(onLoop);
    EXPECT_TRUE(watcher.stopWatching());
}
