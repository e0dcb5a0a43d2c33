// The service under faults: the daemon killed and started again, and processes it did not
// start for an instrument (a plug-in of the daemon before, one that calls itself the plug-in).
// A watch learns the instrument again; no second plug-in runs, and none is believed that the
// daemon did not launch.

#include "ServiceUnderFaults.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNNumber.h"

#include <set>

// The daemon killed and started again five times under a running watch: each time the watch
// sees the instrument again without anyone polling. An instrument unplugged while the daemon
// was away leaves the watch's records.
TEST_F(ServiceUnderFaults, AWatchSeesTheInstrumentAgainAfterEveryDaemonRestart)
{
    startService();
    const std::string path = attach("ColorTinto", "HOLD3");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    const std::string output = mFolder + "/watch.txt";
    spawn(QND_CLIENT_PATH, {"qnd", "watch"}, clientEnvironment(), output);
    ASSERT_TRUE(runUntil(20, [&] { return Contains(ReadWholeFile(output), "status TestTinto"); }))
        << ReadWholeFile(output) << qnddLog();

    for (int restart = 0; restart < 5; ++restart) {
        const std::size_t seen = Count(ReadWholeFile(output), "status TestTinto");
        restartDaemon();
        ASSERT_TRUE(runUntil(120, [&] { return Count(ReadWholeFile(output), "status TestTinto") > seen; }))
            << "restart " << restart << "\n"
            << ReadWholeFile(output) << qnddLog();
    }
    EXPECT_EQ(Count(ReadWholeFile(output), "close TestTinto"), 0u);

    restartDaemon([&] { EXPECT_EQ(usbsim({"detach", path}).first, 0); });
    EXPECT_TRUE(runUntil(30, [&] { return Contains(ReadWholeFile(output), "close TestTinto"); }))
        << ReadWholeFile(output) << qnddLog();
}

// A process the daemon did not launch announces itself as the instrument's plug-in (the test
// plug-in, started by this test): its record and its answers never reach a client; the
// plug-in the daemon launches answers.
TEST_F(ServiceUnderFaults, AProcessThatCallsItselfThePluginIsNotBelieved)
{
    startService();
    const std::string path = attach("ColorTinto", "HOLD4");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));

    struct Records
    {
        std::set<long> pids;
        static void Device(void* context, QNDeviceRef device, int)
        {
            auto pid = static_cast<QNNumberRef>(__QNDynamicCastHelper(
                QNDeviceGetAttributeForKey(device, QNConstStringCreateWithCString("DeviceProcessPID")),
                "QNNumberRef"));
            if (pid)
                static_cast<Records*>(context)->pids.insert(static_cast<long>(QNNumberGetInteger(pid)));
        }
    } records;
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    QNDeviceCenterRegisterDeviceObserver(center, &records, nullptr, &Records::Device);

    std::vector<std::string> environment = clientEnvironment();
    environment.push_back("QND_LOCK_DIR=" + mFolder + "/locks");
    environment.push_back("QND_TEST_PLUGIN_REPORT=" + mReports);
    const pid_t impostor =
        spawn(QNDD_PATH, {"ColorTinto", "-plugin", QND_TEST_PLUGIN_BUNDLE, "-device", path}, environment,
              mFolder + "/impostor.txt");
    // Not launched by the daemon, its claim to be a plug-in is not taken at all.
    ASSERT_TRUE(waitForLog("is no plug-in of this daemon")) << qnddLog();

    const std::string ticket = sendAsync(path, "Status");
    ASSERT_TRUE(runUntil(20, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    runUntil(1, [] { return false; });
    ASSERT_EQ(answers().count(ticket), 1u);
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0);
    const pid_t plugin = AnsweringProcess(answer.message);
    EXPECT_GT(plugin, 0);
    EXPECT_NE(plugin, impostor);
    EXPECT_EQ(records.pids.count(impostor), 0u);
    EXPECT_TRUE(Contains(qnddLog(), "only the daemon and plug-ins post it")) << qnddLog();
    QNDeviceCenterUnregisterDeviceObserver(center, &records, nullptr);
}

// qndd killed while its plug-in sends a large download, the plug-in living on a few seconds
// (as one finishing its work does), and started again at once: the next command starts no
// plug-in while the old one runs, and is answered 0 by the new one.
TEST_F(ServiceUnderFaults, ADaemonRestartedAtOnceStartsNoSecondPluginForAnInstrument)
{
    startService();
    const std::string path = attach("ColorTinto", "AGAIN1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    const auto outlive = send(path, "TestOutlive", kEventSeconds);
    ASSERT_TRUE(outlive) << qnddLog();
    const pid_t old = AnsweringProcess(outlive->message);
    ASSERT_GT(old, 0);

    sendAsync(path, "Download", {{"Bytes", "6000000"}});
    ASSERT_TRUE(waitForLog("'Download' cmd came in")) << qnddLog();
    restartDaemon();
    const std::string ticket = sendAsync(path, "Status");
    // The new daemon's launch waits for the old plug-in (a launch that does not wait answers
    // meanwhile); once the old one has ended, it goes on.
    const std::string waits = "the instrument's previous plug-in has not let go of it yet";
    ASSERT_TRUE(runUntil(kEventSeconds, [&] {
        return Contains(qnddLog(), waits) || answers().count(ticket);
    })) << qnddLog();
    EXPECT_TRUE(Contains(qnddLog(), waits));
    const double waiting = QuenraDevice::GetSeconds();
    std::ofstream(mReports + "/outlive-end") << "end\n";
    ASSERT_TRUE(runUntil(kEventSeconds, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    std::cerr << "answered " << QuenraDevice::GetSeconds() - waiting
              << " s after the old plug-in was let end\n";
    const CommandAnswer next = answers().byTicket[ticket][0];
    EXPECT_EQ(next.code, 0) << next.message;
    const pid_t plugin = AnsweringProcess(next.message);
    EXPECT_GT(plugin, 0) << next.message;
    EXPECT_NE(plugin, old);
    EXPECT_TRUE(runUntil(kEventSeconds, [&] { return processGone(old); }));
    // Each plug-in noted at its start which others for the instrument still ran.
    for (const TestPluginReport& report : ReadTestPluginReports(mReports))
        EXPECT_EQ(report["alongside"], "") << "a plug-in started while another for " << path << " ran";
}
