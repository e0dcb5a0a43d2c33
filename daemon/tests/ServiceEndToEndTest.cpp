// The device service end to end: simulated instruments on the simulation bus, qndd with
// the test plug-in, the qnd client and this process as a client.

#include "FakeLogind.h"
#include "QuenraDevice/Testing/ServiceFixture.h"
#include "ServicesTestSupport.h"

#include <algorithm>

namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

pid_t AnsweringProcess(const std::string& message)
{
    return message.rfind("answered by ", 0) == 0 ? std::stoi(message.substr(12)) : 0;
}

} // namespace

TEST_F(ServiceFixture, AttachFirstCommandLastClientAndDetach)
{
    startService();
    const std::string path = attach("ColorTinto", "E2E1");
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    EXPECT_EQ(notices()[0], "Quenra Device Service ColorTinto Device Connected");

    // The proxy record, as a client sees it.
    auto [listCode, list] = qnd({"list", "-w", "5"});
    EXPECT_EQ(listCode, 0);
    EXPECT_TRUE(Contains(list, "TestTinto")) << list;
    EXPECT_TRUE(Contains(list, "proxy: yes, enabled: yes, available: no, connected: yes")) << list;
    EXPECT_TRUE(Contains(list, "LastLaunchErrorCode = 0")) << list;
    EXPECT_TRUE(Contains(list, "DisplayName = Test Tinto")) << list;
    // The run's identifier is the service's own bookkeeping: the record carries it, qnd does
    // not show it.
    EXPECT_FALSE(Contains(list, "_sid_")) << list;
    EXPECT_TRUE(Contains(list, "DevicePath = " + path)) << list;

    // The first command starts the plug-in, which answers it; the qnd client then leaves,
    // the last client of the instrument, and the plug-in is told to end.
    auto [sendCode, sent] = qnd({"send", "-t", "15", "-p", path, "TestTinto", "Ping"});
    ASSERT_EQ(sendCode, 0) << sent << qnddLog();
    const pid_t plugin = AnsweringProcess(sent.substr(sent.find("message: ") + 9));
    ASSERT_GT(plugin, 0) << sent;
    const auto reports = ReadTestPluginReports(mReports);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["arg0"], path);
    if (geteuid() == 0) {
        EXPECT_EQ(reports[0]["uid"], "65534");
        EXPECT_EQ(reports[0]["euid"], "65534");
        EXPECT_EQ(reports[0]["groups"], "65534");
    }
    // Nothing of the daemon's reaches it: no socket, only its standard descriptors, logs, the
    // instrument's, its family's and its own life's lock files, which it could not open
    // itself, and the pipe for its launch report.
    const std::string fds = reports[0]["fds"];
    EXPECT_FALSE(Contains(fds, "socket:")) << fds;
    EXPECT_EQ(fds.rfind("0:/dev/null,1:", 0), 0u) << fds;
    for (const char* fd : {"4:", "5:", "6:"})
        EXPECT_TRUE(Contains(fds, fd + mFolder + "/locks/")) << fds;
    const auto& environment = reports[0].environment;
    EXPECT_NE(std::find(environment.begin(), environment.end(), "QND_LOCK_FDS=4,5,6"), environment.end());
    // After them, the pipe it writes why it cannot serve the instrument to.
    EXPECT_TRUE(Contains(fds, "7:pipe:")) << fds;
    EXPECT_NE(std::find(environment.begin(), environment.end(), "QND_LAUNCH_REPORT_FD=7"), environment.end());
    for (const std::string& entry : reports[0].environment)
        EXPECT_TRUE(entry.rfind("QND_", 0) == 0 || entry.find('=') < 16) << entry;

    ASSERT_TRUE(waitForLog("connected clients is empty, need to shut down instance")) << qnddLog();
    ASSERT_TRUE(runUntil(10, [&] { return processGone(plugin); }));
    ASSERT_TRUE(waitForLog("kill returned 0"));

    // Unplugged: a device close and a disconnect notice.
    auto [detachCode, detached] = usbsim({"detach", path});
    EXPECT_EQ(detachCode, 0) << detached;
    ASSERT_TRUE(waitForNotices(2)) << qnddLog();
    EXPECT_EQ(notices()[1], "Quenra Device Service ColorTinto Device Disconnected");
    EXPECT_TRUE(Contains(qnddLog(), "[DevicePluginInstance::hardwareWasDetached]"));
    auto [afterCode, after] = qnd({"list", "-w", "1"});
    EXPECT_FALSE(Contains(after, "TestTinto")) << after;
}

TEST_F(ServiceFixture, CrashedPluginIsAttachedAgain)
{
    startService();
    const std::string path = attach("ColorTinto", "E2E2");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    auto answer = send(path, "Status");
    ASSERT_TRUE(answer) << qnddLog();
    const pid_t plugin = AnsweringProcess(answer->message);
    ASSERT_GT(plugin, 0);

    // The plug-in dies while its instrument stays: the instance goes (disconnect notice)
    // and 4 seconds later the instrument is attached again (connect notice).
    EXPECT_FALSE(send(path, "TestCrash", 0.5));
    ASSERT_TRUE(runUntil(10, [&] { return processGone(plugin); }));
    ASSERT_TRUE(waitForNotices(2)) << qnddLog();
    EXPECT_TRUE(Contains(notices()[1], "Device Disconnected"));
    const double lost = QuenraDevice::GetSeconds();
    ASSERT_TRUE(waitForNotices(3)) << qnddLog();
    EXPECT_GE(QuenraDevice::GetSeconds() - lost, 3.5);
    EXPECT_TRUE(Contains(notices()[2], "Device Connected"));
    EXPECT_TRUE(
        Contains(qnddLog(), "[DeviceServiceManager::tryToBringCrashedPluginBackUp] found plugged in device"));

    // The new instance starts a new plug-in on the next command.
    answer = send(path, "Status");
    ASSERT_TRUE(answer) << qnddLog();
    EXPECT_NE(AnsweringProcess(answer->message), plugin);
}

TEST_F(ServiceFixture, FailedLaunchAnswers23)
{
    // The plug-in process ends at once: not running after the start checks.
    startService({"QND_TEST_PLUGIN_MODE=exit:5"});
    const std::string path = attach("ColorTinto", "E2E3");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    auto answer = send(path, "Status");
    ASSERT_TRUE(answer) << qnddLog();
    EXPECT_EQ(answer->code, 23);
    // The answer says which case it is.
    EXPECT_EQ(answer->message, "the instrument's plug-in could not open the instrument or does not serve it");
    auto [code, list] = qnd({"list", "-w", "5"});
    EXPECT_TRUE(Contains(list, "LastLaunchErrorCode = -1020")) << list;
    EXPECT_TRUE(Contains(list, "proxy: yes")) << list;
}

// A plug-in still attaching when the lock wait is over, whose attach then fails: a failed
// launch (-1020 and a 23 answer), not a crash (no disconnect and connect notices).
TEST_F(ServiceFixture, ASlowFailingAttachIsAFailedLaunch)
{
    // The settle time covers a slow start (a loaded machine, a sanitizer): the plug-in holds
    // the lock when the daemon first looks.
    startService({"QND_TEST_PLUGIN_MODE=slowfail:10", "QND_LAUNCH_SETTLE=6", "QND_LAUNCH_LOCK_WAIT=1",
                  "QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "E2E6");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    auto answer = send(path, "Status", 30);
    ASSERT_TRUE(answer) << qnddLog();
    EXPECT_EQ(answer->code, 23);
    EXPECT_EQ(answer->message, "the instrument's plug-in could not open the instrument or does not serve it");
    auto [code, list] = qnd({"list", "-w", "3"});
    EXPECT_TRUE(Contains(list, "LastLaunchErrorCode = -1020")) << list;
    EXPECT_EQ(notices().size(), 1u);
}

TEST_F(ServiceFixture, NoConsoleUserAnswers23)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a daemon that is not root runs plug-ins as itself";
    startService({"QND_CONSOLE_USER=qnd-no-such-user"});
    const std::string path = attach("ColorTinto", "E2E4");
    ASSERT_TRUE(waitForNotices(0) || true);
    ASSERT_TRUE(waitForLog("posting status for device")) << qnddLog();
    auto answer = send(path, "Status");
    ASSERT_TRUE(answer) << qnddLog();
    EXPECT_EQ(answer->code, 23);
    EXPECT_TRUE(Contains(answer->message, "log in or set QND_CONSOLE_USER")) << answer->message;
    auto [code, list] = qnd({"list", "-w", "5"});
    EXPECT_TRUE(Contains(list, "LastLaunchErrorCode = -1021")) << list;
    EXPECT_TRUE(ReadTestPluginReports(mReports).empty());
}

TEST_F(ServiceFixture, DockedInstrumentIsLeftToItsTable)
{
    startService();
    attach("z6iO3", "TABLE1", "table-hub");
    const std::string docked = attach("z6Pro3", "DOCKED1", "table-hub");
    ASSERT_TRUE(waitForLog("cannot be used because it is connected to its table")) << qnddLog();
    EXPECT_TRUE(Contains(qnddLog(), "[DeviceServiceManager] - didAttach, hardware not handled {TestZ6Pro3}"));
    // The same instrument on a hub of its own is served by its own plug-in.
    const std::string alone = attach("z6Pro3", "ALONE1");
    ASSERT_TRUE(waitForNotices(2)) << qnddLog();
    auto [code, list] = qnd({"list", "-w", "5"});
    EXPECT_TRUE(Contains(list, "TestZ6iO3")) << list;
    EXPECT_TRUE(Contains(list, "DevicePath = " + alone)) << list;
    EXPECT_FALSE(Contains(list, "DevicePath = " + docked + "\n")) << list;
}

TEST_F(ServiceFixture, SigtermStopsEveryPluginAndEnds)
{
    startService({"QND_PLUGIN_STOP_TIMEOUT=2"});
    const std::string path = attach("ColorTinto", "E2E5");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    auto answer = send(path, "TestHang"); // from now on the plug-in ignores SIGUSR1
    ASSERT_TRUE(answer) << qnddLog();
    const pid_t plugin = AnsweringProcess(answer->message);
    ASSERT_GT(plugin, 0);

    ASSERT_EQ(::kill(mQndd->pid(), SIGTERM), 0);
    ASSERT_TRUE(mQndd->exited(kEventSeconds)) << qnddLog();
    EXPECT_EQ(mQndd->exitCode(), 0) << mQndd->log();
    EXPECT_TRUE(processGone(plugin));
    EXPECT_TRUE(Contains(qnddLog(), "ignored SIGUSR1"));
    EXPECT_TRUE(Contains(qnddLog(), "[DeviceServiceManager] - prepareForSuspend completed"));
}

TEST_F(ServiceFixture, SleepStopsPluginsAndWakeBringsInstrumentsBack)
{
    QuenraDeviceTest::PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    auto serving = logind.serveOn(QuenraDevice::RunLoop::Main());
    startService({"QND_SYSTEM_BUS=" + bus.address(), "QND_RESUME_DELAY=1"});
    ASSERT_TRUE(runUntil(10, [&] { return logind.inhibitCount() == 1; })) << qnddLog();

    const std::string path = attach("ColorTinto", "SLEEP1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    auto answer = send(path, "Status");
    ASSERT_TRUE(answer) << qnddLog();
    const pid_t plugin = AnsweringProcess(answer->message);
    ASSERT_GT(plugin, 0);

    // The sleep is let go of only once the plug-in process has ended.
    logind.prepareForSleep(true);
    ASSERT_TRUE(runUntil(15, [&] { return logind.released(0); })) << qnddLog();
    EXPECT_TRUE(processGone(plugin));
    const std::string slept = qnddLog();
    EXPECT_TRUE(Contains(slept, "[DeviceServiceManager] - kEnteringSuspend"));
    EXPECT_TRUE(Contains(slept, "[DeviceServiceManager] - prepareForSuspend completed"));
    EXPECT_TRUE(Contains(slept, "posting close for device " + path));

    // Wake: nothing for the resume delay, then the instrument arrives again and "poll" goes out.
    logind.prepareForSleep(false);
    const double woke = QuenraDevice::GetSeconds();
    ASSERT_TRUE(waitForNotices(2)) << qnddLog();
    EXPECT_GE(QuenraDevice::GetSeconds() - woke, 0.9);
    EXPECT_TRUE(Contains(notices()[1], "Device Connected"));
    EXPECT_TRUE(waitForLog("Resume timer callback fired.  Going to prepare for resume."));
    auto [code, list] = qnd({"list", "-w", "5"});
    EXPECT_TRUE(Contains(list, "DevicePath = " + path)) << list;
    EXPECT_TRUE(Contains(list, "proxy: yes")) << list;
}

TEST_F(ServiceFixture, PluginThatHandlesDisconnectionKeepsItsInstance)
{
    startService();
    const std::string path = attach("z6Studio", "STUDIO1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    auto answer = send(path, "Status");
    ASSERT_TRUE(answer) << qnddLog();
    const pid_t plugin = AnsweringProcess(answer->message);
    ASSERT_GT(plugin, 0);

    // Unplugged while its plug-in runs: nothing changes in the daemon.
    EXPECT_EQ(usbsim({"detach", path}).first, 0);
    ASSERT_TRUE(waitForLog("this plugin handles its own disconections")) << qnddLog();
    EXPECT_FALSE(processGone(plugin));
    EXPECT_EQ(notices().size(), 1u);

    // Plugged in again at the same place: the instance takes the new device, posts nothing.
    EXPECT_EQ(attach("z6Studio", "STUDIO1"), path);
    ASSERT_TRUE(waitForLog("that is already handling this device")) << qnddLog();
    EXPECT_EQ(notices().size(), 1u);
    answer = send(path, "Status");
    ASSERT_TRUE(answer);
    EXPECT_EQ(AnsweringProcess(answer->message), plugin);
}

namespace {

void WriteBundle(const std::string& folder, const std::string& name, const std::string& info)
{
    const std::string contents = folder + "/" + name + ".qndevice/Contents";
    ::mkdir((folder + "/" + name + ".qndevice").c_str(), 0755);
    ::mkdir(contents.c_str(), 0755);
    std::ofstream(contents + "/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
        << "<dict><key>CFBundleExecutable</key><string>none</string>" << info << "</dict></plist>\n";
}

} // namespace

TEST_F(ServiceFixture, DiscoverySkipsBadBundlesAndTheFirstLoadedHandlerWins)
{
    char folder[] = "/tmp/qnd-plugins-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string plugins = folder;
    ::chmod(folder, 0755);
    WriteBundle(plugins, "ANoInfo", "");
    WriteBundle(
        plugins, "BNoClass",
        "<key>QNDevicePluginInfo</key><array><dict><key>QNDevicePluginVendorID</key><integer>62881</integer>"
        "</dict><string>not an entry</string></array>");
    // Loaded before the test plug-in (bundles load in name order): it serves the ColorTinto.
    WriteBundle(
        plugins, "CFirst",
        "<key>QNDevicePluginInfo</key><array><dict><key>QNDevicePluginVendorID</key><integer>62881</integer>"
        "<key>QNDevicePluginProductID</key><integer>1281</integer><key>QNDevicePluginDeviceClassx64</key>"
        "<string>QNUSBDevice</string><key>QNPluginDeviceName</key><string>FirstTinto</string></dict></"
        "array>");
    ASSERT_EQ(std::system(("cp -r '" QND_TEST_PLUGIN_BUNDLE "' '" + plugins + "/'").c_str()), 0);

    startService({"QND_PLUGIN_PATH=" + plugins});
    attach("ColorTinto", "FIRST1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    const std::string log = qnddLog();
    EXPECT_TRUE(Contains(log, "[DeviceServiceManager] - Device does not handle new style device info"));
    EXPECT_TRUE(Contains(log, "[DeviceServiceManager] - Plugin has no device class, cannot load"));
    EXPECT_TRUE(
        Contains(log, "[DeviceServiceManager] - didAttach, Found handler {CFirst.qndevice} for hardware"));
    auto [code, list] = qnd({"list", "-w", "5"});
    EXPECT_TRUE(Contains(list, "FirstTinto")) << list;
    EXPECT_FALSE(Contains(list, "TestTinto")) << list;
    RemoveFolder(plugins);
}
