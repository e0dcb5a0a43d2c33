// The service under faults: the USB bus server killed, at four moments of a plug-in's life,
// while commands for its instrument are in flight.

#include "ServiceUnderFaults.h"

#include "QuenraDevice/DepartedAnswer.h"

// The USB bus server killed while commands for its instrument are in flight, eight times, at
// four moments: while the plug-in is being launched; while it runs a command and lingers,
// more commands sent during its stop, the bus server back before it has ended; while it runs
// a command and ends at once; the same as the second without the early return. Every command is answered once
// (an error answer is fine) long before its time-out, no plug-in runs on, and once the bus
// server is back with the instrument on it, the instrument is served again.
TEST_F(ServiceUnderFaults, CommandsInFlightWhenTheBusServerDiesAreAnswered)
{
    // In this order: a launch needs an instrument whose plug-in the last cycle ended.
    enum Moment
    {
        kLaunching,
        kBackDuringStop,
        kRunning,
        kStopping,
        kMoments
    };
    constexpr int kCycles = 2 * kMoments;
    // Launches long enough for the bus server to die during one on a loaded machine.
    startService({"QND_LAUNCH_VERIFY=2", "QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "BUS1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    auto connected = [&] { return Count(ReadWholeFile(mReports + "/notices.txt"), "Device Connected"); };
    auto busBack = [&] {
        mUsbSim = std::make_unique<QuenraDevice::Testing::UsbSimProcess>(QND_USBSIM_PATH, mFolder);
        ASSERT_TRUE(mUsbSim->ready());
        ASSERT_EQ(attach("ColorTinto", "BUS1"), path);
    };

    std::vector<std::string> tickets;
    double longest = 0;
    int killedDuringLaunch = 0;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
        const Moment moment = static_cast<Moment>(cycle % kMoments);
        const bool lingers = moment == kStopping || moment == kBackDuringStop;
        std::vector<std::string> inFlight;
        const std::size_t launches = Count(qnddLog(), "Need to launch instance");
        const std::size_t launched = Count(qnddLog(), "child is running, plugin launched ok");
        if (moment == kLaunching) {
            inFlight.push_back(sendAsync(path, "Status"));
            ASSERT_TRUE(waitForLogCount("Need to launch instance", launches + 1)) << qnddLog();
            inFlight.push_back(sendAsync(path, "TestSlow"));
        } else {
            auto first = send(path, lingers ? "TestLinger" : "Status", 30);
            ASSERT_TRUE(first) << "cycle " << cycle << "\n" << qnddLog();
            ASSERT_EQ(first->code, 0) << first->message;
            const std::size_t slow = Count(qnddLog(), "'TestSlow' cmd came in");
            inFlight.push_back(sendAsync(path, "TestSlow"));
            ASSERT_TRUE(waitForLogCount("'TestSlow' cmd came in", slow + 1)) << qnddLog();
        }

        const std::size_t before = connected();
        const std::size_t stops = Count(qnddLog(), "still runs, ending it first");
        mUsbSim->stop(SIGKILL);
        const double killed = QuenraDevice::GetSeconds();
        if (moment == kLaunching && Count(qnddLog(), "child is running, plugin launched ok") == launched)
            ++killedDuringLaunch;
        inFlight.push_back(sendAsync(path, "Status"));
        if (lingers) {
            // Sent while the daemon ends the plug-in of the instrument that went.
            ASSERT_TRUE(waitForLogCount("still runs, ending it first", stops + 1)) << qnddLog();
            inFlight.push_back(sendAsync(path, "Status"));
            if (moment == kBackDuringStop) {
                busBack();
                inFlight.push_back(sendAsync(path, "Status"));
            }
        }
        ASSERT_TRUE(runUntil(20,
                             [&] {
                                 return std::all_of(
                                     inFlight.begin(), inFlight.end(),
                                     [&](const std::string& t) { return answers().count(t) != 0; });
                             }))
            << "cycle " << cycle << "\n"
            << qnddLog();
        longest = std::max(longest, QuenraDevice::GetSeconds() - killed);
        tickets.insert(tickets.end(), inFlight.begin(), inFlight.end());
        if (moment != kBackDuringStop) {
            ASSERT_TRUE(runUntil(10, [&] { return livePluginProcesses() == 0; })) << qnddLog();
            busBack();
        }
        // The instrument on the bus server again, at the same place, is served again.
        ASSERT_TRUE(runUntil(20, [&] { return connected() > before; })) << "cycle " << cycle << "\n"
                                                                        << qnddLog();
    }
    auto last = send(path, "Status", 30);
    ASSERT_TRUE(last) << qnddLog();
    EXPECT_EQ(last->code, 0) << last->message;
    EXPECT_EQ(livePluginProcesses(), 1u);
    // Longer than a slow command takes: a late second answer would have come by now.
    runUntil(4, [] { return false; });
    for (const std::string& ticket : tickets) {
        ASSERT_EQ(answers().count(ticket), 1u) << ticket;
        const CommandAnswer& answer = answers().byTicket[ticket][0];
        // The instrument goes with the bus server: what waited for its plug-in is answered as
        // the departure, the rest as the daemon's own refusals.
        if (answer.code == QuenraDevice::kDepartedCode) {
            EXPECT_EQ(answer.message, QuenraDevice::kDepartedMessage);
        } else if (answer.code != 0) {
            EXPECT_EQ(answer.code, 23) << answer.message;
        }
    }
    std::cout << "bus server killed " << kCycles << " times: " << tickets.size()
              << " commands in flight, all answered, the last " << longest << " s after the kill; "
              << killedDuringLaunch << " of " << kCycles / kMoments << " kills during a launch\n";
}
