// The example device class through the whole service: qndd finds its bundle, the
// simulation bus (qnd-usbsim) holds a loopback instrument that the bundle claims, and the
// first command of a client starts the plug-in process. Commands, the device lock, the
// status posts and the ways the plug-in ends are then seen as a client sees them.

#include "PluginTestSupport.h"
#include "QuenraDevice/Testing/ServiceFixture.h"

#include "QuenraDevice/QNMeasurement.h"

#include <dirent.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>

#include <chrono>
#include <functional>
#include <iostream>
#include <optional>

namespace {

const char* const kDevice = "ExampleDevice";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

struct Answer
{
    int code = 0;
    std::string message;
    long measurements = 0;
};

class PluginThroughDaemonTest : public ServiceFixture
{
protected:
    // Starts the service with the example bundle and attaches its instrument.
    void startWith(std::vector<std::string> settings = {})
    {
        settings.push_back("QND_PLUGIN_PATH=" QND_TEST_PLUGIN_DIR);
        settings.push_back("QND_PLUGIN_CONNECT_RETRY_DELAY=0.1");
        startService(settings);
        if (HasFatalFailure())
            return;
        // The plug-in may run as the console user, who reaches the instruments as a
        // udev rule lets them: here through the simulation bus's socket.
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
        mPath = attach("loopback", "LOOP-E2E");
        ASSERT_FALSE(mPath.empty());
        ASSERT_TRUE(waitForNotices(1)) << qnddLog();
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    }

    // Sends `name` with `arguments` to the instrument from this process; its answer, if any.
    std::optional<Answer> request(const std::string& name,
                                  const std::vector<std::pair<std::string, std::string>>& arguments = {},
                                  double seconds = 15)
    {
        struct State
        {
            std::string ticket;
            std::optional<Answer> answer;
            static void Response(void* context, QNDeviceCommandResponseRef response)
            {
                auto* state = static_cast<State*>(context);
                const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
                if (state->answer || !ticket || state->ticket != ticket)
                    return;
                QNStringRef message = QNDeviceCommandResponseGetMessage(response);
                const char* text = message ? QNStringGetCString(message) : nullptr;
                QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(response);
                state->answer = Answer{QNDeviceCommandResponseGetCode(response), text ? text : "",
                                       set ? static_cast<long>(QNMeasurementSetGetCount(set)) : 0};
            }
        } state;
        QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
        QNDeviceCommandRef command = QNDeviceCommandCreate(QNConstStringCreateWithCString(name.c_str()));
        QNStringRef devicePath = QNStringCreateWithCString(mPath.c_str());
        QNDeviceCommandSetDevicePath(command, devicePath);
        QNRelease(devicePath);
        QNStringRef deviceName = QNStringCreateWithCString(kDevice);
        QNDeviceCommandSetDeviceName(command, deviceName);
        QNRelease(deviceName);
        for (const auto& [key, value] : arguments) {
            QNStringRef k = QNStringCreateWithCString(key.c_str());
            QNStringRef v = QNStringCreateWithCString(value.c_str());
            QNDeviceCommandSetArgument(command, k, v);
            QNRelease(k);
            QNRelease(v);
        }
        QNDeviceCenterRegisterResponseObserver(center, &state, nullptr, &State::Response);
        __QNDeviceCenterSendCommand(center, command);
        state.ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        QNRelease(command);
        runUntil(seconds, [&] { return state.answer.has_value(); });
        QNDeviceCenterUnregisterResponseObserver(center, &state, nullptr);
        return state.answer;
    }

    // The qnd client's answer code to `command` (another process); -99999 without one.
    int fromOtherClient(const std::vector<std::string>& command)
    {
        std::vector<std::string> args = {"send", "-t", "15", "-p", mPath, kDevice};
        args.insert(args.end(), command.begin(), command.end());
        return PluginTestSupport::ToolCode(qnd(args).second);
    }

    std::string logFile(const std::string& name) const
    {
        std::ifstream file(mFolder + "/log/" + name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string pluginLog() const { return logFile("device_ExampleDevice.log"); }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "plug-in log:\n"
                      << pluginLog() << "\nplug-in host log:\n"
                      << logFile("ExampleDevice.qndevice-plugin.log") << "\n";
        ServiceFixture::TearDown();
    }

    std::string mPath;
};

// Another local user, in a child process: until stopped it keeps opening every file in
// a lock folder it can, and holds an exclusive lock on each it opened.
class LockSquatter
{
public:
    struct Tally
    {
        int seen = 0;   // files in the folder at the last pass
        int opened = 0; // files opened, over every pass
    };

    LockSquatter(const std::string& folder, uid_t uid)
    {
        int reports[2];
        int stop[2];
        if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            return;
        mPid = ::fork();
        if (mPid == 0) {
            ::close(stop[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            Squat(folder, reports[1], stop[0]);
        }
        ::close(reports[1]);
        ::close(stop[0]);
        mReports = reports[0];
        mStop = stop[1];
        ::fcntl(mReports, F_SETFL, O_NONBLOCK);
    }

    ~LockSquatter() { stop(); }

    bool running() const { return mPid > 0; }

    // The latest report.
    Tally tally()
    {
        Tally next;
        while (mReports >= 0 && ::read(mReports, &next, sizeof next) == static_cast<ssize_t>(sizeof next))
            mLast = next;
        return mLast;
    }

    // Stops the child; its last report.
    Tally stop()
    {
        if (mPid <= 0)
            return mLast;
        ::close(mStop);
        ::fcntl(mReports, F_SETFL, 0);
        tally();
        ::close(mReports);
        mReports = -1;
        ::waitpid(mPid, nullptr, 0);
        mPid = 0;
        return mLast;
    }

private:
    [[noreturn]] static void Squat(const std::string& folder, int reports, int stop)
    {
        Tally tally;
        for (;;) {
            tally.seen = 0;
            if (DIR* dir = ::opendir(folder.c_str())) {
                while (const dirent* entry = ::readdir(dir)) {
                    if (entry->d_name[0] == '.')
                        continue;
                    ++tally.seen;
                    const std::string path = folder + "/" + entry->d_name;
                    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
                    if (fd < 0)
                        continue;
                    ++tally.opened;
                    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
                        ::close(fd); // a lock already held stays open otherwise: held until exit
                }
                ::closedir(dir);
            }
            if (::write(reports, &tally, sizeof tally) != static_cast<ssize_t>(sizeof tally))
                ::_exit(3);
            pollfd stopped{stop, POLLIN, 0};
            if (::poll(&stopped, 1, 5) != 0)
                ::_exit(0);
        }
    }

    pid_t mPid = -1;
    int mReports = -1;
    int mStop = -1;
    Tally mLast;
};

struct Row
{
    std::string command;
    std::vector<std::pair<std::string, std::string>> arguments;
    int code;
    const char* message; // null: not checked
    long measurements;
};

void CheckRows(const std::vector<Row>& rows, const std::function<std::optional<Answer>(const Row&)>& send)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(std::to_string(i) + " " + row.command);
        const std::optional<Answer> answer = send(row);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->code, row.code);
        if (row.message) {
            EXPECT_EQ(answer->message, row.message);
        }
        EXPECT_EQ(answer->measurements, row.measurements);
    }
}

TEST_F(PluginThroughDaemonTest, FirstCommandStartsThePluginAndEveryDefaultCommandAnswers)
{
    startWith();
    PluginTestSupport::StatusWatch watch(kDevice);
    // The first command, from the qnd client, starts the plug-in through the daemon.
    auto [code, output] = qnd({"send", "-t", "15", "-p", mPath, kDevice, "Echo", "text=first"});
    ASSERT_EQ(PluginTestSupport::ToolCode(output), 0) << output << qnddLog();
    EXPECT_TRUE(Contains(output, "first")) << output;
    EXPECT_TRUE(Contains(qnddLog(), "ExampleDevice")) << qnddLog();

    const std::vector<Row> rows = {
        {"GetCommands", {}, 0, "", 0},
        {"Disable", {}, 0, "", 0},
        {"Enable", {}, 0, "", 0},
        {"Unlock", {}, 0, "", 0},
        {"ClearCalibration", {}, 0, "", 0},
        {"POLL",
         {},
         15,
         "The command is not supported by this device: no command \"POLL\" (did you mean Poll?); GetCommands "
         "lists the commands it takes",
         0},
        {"NoSuchCommand",
         {},
         15,
         "The command is not supported by this device: no command \"NoSuchCommand\"; GetCommands lists the "
         "commands it takes",
         0},
        {"Echo", {{"text", "hi"}}, 0, "hi", 0},
        {"Fail", {}, 42, "example SDK error", 0},
        {"SetAttribute", {{"key", "Colour"}, {"value", "red"}}, 0, "", 0},
        {"SetAttribute",
         {{"Key", "Other"}, {"value", "x"}},
         15,
         "The command is not supported by this device: SetAttribute has no key \"Other\" on this instrument "
         "(AutoCalibratesOnButtonPress is taken by every instrument)",
         0},
        {"Measure",
         {},
         11,
         "The device needs to be calibrated: send Calibrate first, from the program that measures (a "
         "calibration lasts while a program that sent the instrument commands is connected; with qnd, in one "
         "send: Calibrate + Measure)",
         0},
        {"SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", "no"}}, 0, "", 0},
        {"Measure",
         {},
         47,
         "The device needs to be calibrated (calibration on button press is off): send Calibrate first, from "
         "the program that measures (a calibration lasts while a program that sent the instrument commands "
         "is connected; with qnd, in one send: Calibrate + Measure)",
         0},
        {"SetAttribute", {{"Key", "AutoCalibratesOnButtonPress"}, {"value", "Yes"}}, 0, "", 0},
        {"Calibrate", {}, 0, "", 0},
        {"Measure", {}, 13, "The device does not measure on a software request", 0},
        // Only the plug-in itself speaks for the instrument: a client's claim does not pass.
        {"Measure", {{"source", "hardware"}}, 13, "The device does not measure on a software request", 0},
        {"SetMode", {{"Mode", "Emissive"}}, 0, "", 0},
        {"Quit", {}, 0, "", 0},
    };
    CheckRows(rows, [&](const Row& row) { return request(row.command, row.arguments); });
    EXPECT_TRUE(runUntil(5, [&] { return watch.attribute("Colour") == "red"; }));
    EXPECT_EQ(watch.attribute("DevicePath"), mPath);
    EXPECT_EQ(watch.attribute("DisplayName"), "Example Device");
    EXPECT_FALSE(watch.attribute("_sid_").empty());
    // A client that comes now finds the running instrument: its plug-in answers the
    // "poll" sent to every process.
    const std::string list = qnd({"list", "-w", "2"}).second;
    EXPECT_TRUE(Contains(list, kDevice)) << list;
    EXPECT_TRUE(Contains(list, "proxy: no")) << list;
    const std::string pid = watch.attribute("DeviceProcessPID");
    ASSERT_FALSE(pid.empty());
    EXPECT_NE(pid, std::to_string(mQndd->pid()));

    // Status and poll are answered by status posts only.
    for (const char* status : {"Status", "poll", "Poll"}) {
        const int before = watch.count;
        EXPECT_FALSE(request(status, {}, 0.3)) << status;
        EXPECT_TRUE(runUntil(5, [&] { return watch.count > before; })) << status;
    }
}

TEST_F(PluginThroughDaemonTest, FailureCodesOfTheDeviceClass)
{
    startWith({"QND_EXAMPLE_CALIBRATE=5", "QND_EXAMPLE_MEASURE=7", "QND_EXAMPLE_SET_MODE=3",
               "QND_EXAMPLE_UNCALIBRATED=1", "QND_EXAMPLE_SOFTWARE_MEASURE=1"});
    const std::vector<Row> rows = {
        {"Calibrate", {}, 5, "example SDK error", 0},
        {"Measure", {}, 7, "example SDK error", 0},
        {"SetMode", {{"Mode", "Ambient"}}, 3, "example SDK error", 0},
    };
    CheckRows(rows, [&](const Row& row) { return request(row.command, row.arguments); });
}

TEST_F(PluginThroughDaemonTest, StatusPostsPerCommand)
{
    startWith();
    PluginTestSupport::StatusWatch watch(kDevice);
    ASSERT_TRUE(request("Echo"));
    ASSERT_TRUE(runUntil(5, [&] { return watch.available; }));
    runUntil(0.3, [] { return false; });
    const std::vector<std::pair<Row, int>> cases = {
        {{"Lock", {}, 0, "", 0}, 2},
        {{"Unlock", {}, 0, "", 0}, 2},
        {{"ClearCalibration", {}, 0, "", 0}, 2},
        {{"SetAttribute", {{"key", "Colour"}, {"value", "x"}}, 0, "", 0}, 2},
        {{"SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", "false"}}, 0, "", 0}, 2},
        {{"SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", "false"}}, 0, "", 0}, 1},
        {{"Quit", {}, 0, "", 0}, 1},
        {{"Echo", {}, 0, "", 0}, 1},
        {{"Measure", {}, 47, nullptr, 0}, 1},
    };
    for (const auto& [row, posts] : cases) {
        SCOPED_TRACE(row.command);
        const int before = watch.count;
        const auto answer = request(row.command, row.arguments);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->code, row.code);
        // The posts travel on the plug-in's one connection to the hub, before the response.
        EXPECT_EQ(watch.count - before, posts);
    }
}

// A colour program polls its instrument's status for as long as it runs. A status request is
// answered with a status post, never a response: that status gives its place among its user's
// commands waiting at the instrument (32) back, so that forty in a row are all answered.
TEST_F(PluginThroughDaemonTest, StatusRequestsNeverUseUpTheUsersShare)
{
    startWith();
    std::vector<std::string> args = {"send", "-t", "20", "-p", mPath, kDevice, "GetCommands"};
    for (int i = 0; i < 40; ++i) {
        args.push_back("+");
        args.push_back("Status");
    }
    args.push_back("+");
    args.push_back("GetCommands");
    auto [code, output] = qnd(args);
    EXPECT_EQ(code, 0) << output << "\n" << qnddLog();
    EXPECT_FALSE(Contains(qnddLog(), "share of waiting commands is taken"));
}

TEST_F(PluginThroughDaemonTest, LockRefusesOtherClientsUntilItTimesOut)
{
    // Long enough that a `qnd` process started on a loaded machine still meets the lock:
    // each holder command starts it again, and only the other client's run must fit in it.
    startWith({"QND_EXAMPLE_LOCK_TIMEOUT=12"});
    PluginTestSupport::StatusWatch watch(kDevice);
    const auto locked = request("Lock");
    ASSERT_TRUE(locked) << qnddLog();
    ASSERT_EQ(locked->code, 0);
    ASSERT_TRUE(runUntil(5, [&] { return !watch.lockHolder.empty(); }));
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"Measure"}, {"Lock"}, {"Unlock"}, {"Calibrate"}, {"Quit"}}) {
        // The holder is served, and each of its commands starts the time-out again.
        const auto mine = request("Echo", {{"text", "mine"}});
        ASSERT_TRUE(mine);
        EXPECT_EQ(mine->message, "mine");
        EXPECT_EQ(fromOtherClient(command), -1022) << command[0];
    }

    // The lock ends by itself; the other client is then served.
    ASSERT_TRUE(runUntil(30, [&] { return watch.lockHolder.empty(); })) << pluginLog();
    EXPECT_EQ(fromOtherClient({"Echo", "text=yours"}), 0);
    EXPECT_EQ(fromOtherClient({"Lock"}), 0);
    const auto refused = request("Measure");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->code, -1022);
}

TEST_F(PluginThroughDaemonTest, LastClientLeavingEndsThePluginWithSigusr1)
{
    startWith();
    // Only the qnd client uses the instrument; when it has gone, the plug-in is told to end.
    EXPECT_EQ(fromOtherClient({"Echo", "text=x"}), 0) << qnddLog();
    ASSERT_TRUE(waitForLog("connected clients is empty, need to shut down instance")) << qnddLog();
    ASSERT_TRUE(waitForLog("kill returned 0")) << qnddLog();
    ASSERT_TRUE(waitForLog("waitpid returned")) << qnddLog();
    const std::string log = qnddLog();
    EXPECT_FALSE(Contains(log, "ignored SIGUSR1")) << log;
    EXPECT_TRUE(Contains(pluginLog(), "[DevicePlugin::handleSignalFromRunLoop]")) << pluginLog();
    // The instrument is a proxy again, and the next command starts a new plug-in.
    EXPECT_EQ(fromOtherClient({"Echo", "text=again"}), 0) << qnddLog();
}

TEST_F(PluginThroughDaemonTest, DaemonDeathEndsThePluginWithZero)
{
    // Orphans come to this process, which then sees how the plug-in ends.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    startWith();
    PluginTestSupport::StatusWatch watch(kDevice);
    const auto answer = request("Echo");
    ASSERT_TRUE(answer) << qnddLog();
    ASSERT_EQ(answer->code, 0);
    ASSERT_TRUE(runUntil(kEventSeconds, [&] { return !watch.attribute("DeviceProcessPID").empty(); }));
    const pid_t plugin = std::stoi(watch.attribute("DeviceProcessPID"));
    ASSERT_GT(plugin, 0);

    ASSERT_EQ(::kill(mQndd->pid(), SIGKILL), 0);
    ASSERT_TRUE(mQndd->exited(kEventSeconds));
    int status = -1;
    const bool reaped =
        runUntil(kEventSeconds, [&] { return ::waitpid(plugin, &status, WNOHANG) == plugin; });
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_TRUE(reaped) << pluginLog();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << pluginLog();
}

// The lock files a launch waits for are the service's own: another local user can neither
// open one nor hold it, and this user's first command is answered as usual meanwhile.
TEST_F(PluginThroughDaemonTest, AnotherUserCannotHoldTheLocksALaunchWaitsFor)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as a second local user needs root";
    startWith();
    // A first launch makes the instrument's and its family's lock files; the plug-in ends
    // once its only client has left.
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    ASSERT_EQ(fromOtherClient({"Echo", "text=first"}), 0) << qnddLog();
    const std::chrono::duration<double> alone = Clock::now() - started;
    ASSERT_TRUE(waitForLog("waitpid returned")) << qnddLog();

    // Neither this user nor the plug-ins' (nobody).
    LockSquatter other(mFolder + "/locks", 12345);
    ASSERT_TRUE(other.running());
    ASSERT_TRUE(runUntil(10, [&] { return other.tally().seen >= 2; })) << "no lock files";
    const auto restarted = Clock::now();
    EXPECT_EQ(fromOtherClient({"Echo", "text=second"}), 0) << qnddLog();
    const std::chrono::duration<double> meanwhile = Clock::now() - restarted;
    const LockSquatter::Tally tally = other.stop();
    std::cout << "first command answered in " << alone.count() << " s alone, " << meanwhile.count()
              << " s while another user tried the lock files\n";
    EXPECT_GE(tally.seen, 2);
    EXPECT_EQ(tally.opened, 0) << "another user opened a lock file";
}

} // namespace
