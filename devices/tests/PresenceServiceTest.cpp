// An instrument that is there is never called absent, through the whole service (qndd, real
// plug-in processes, simulated instruments on the simulation bus, the qnd client): a busy
// instrument answers in its turn, a stopped plug-in is named as not answering, neither slows a
// command for another instrument, a plug-in that ends mid-command is answered with the
// service's reason, and a unit that comes back is served at once.

#include "Kl450ServiceFixture.h"

#include "QuenraDevice/QNReceipt.h"

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <sstream>

namespace {

using Kl450Test::Bytes;
using Kl450Test::kDevice;
using Kl450Test::kWait;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The parent of process `pid`; 0 when it cannot be read.
pid_t ParentOf(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(file, text);
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}

// The plug-in process `qndd` started for `path` (the one with "-device PATH"); 0 when none
// runs. Other services on this machine may serve a unit at the same simulated path.
pid_t PluginProcessOf(pid_t qndd, const std::string& path)
{
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return 0;
    pid_t found = 0;
    while (const dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0 || ParentOf(pid) != qndd)
            continue;
        std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (Contains(line, std::string("\0-plugin\0", 9)) &&
            Contains(line, std::string("\0-device\0", 9) + path + std::string(1, '\0'))) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// A stopped plug-in resumes when the test ends, so that the service can stop it.
class Stopped
{
public:
    explicit Stopped(pid_t pid) : mPid(pid) { ::kill(mPid, SIGSTOP); }
    ~Stopped() { ::kill(mPid, SIGCONT); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;

private:
    pid_t mPid;
};

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// How much longer than when nothing else is going on a one-shot `qnd send` may take while
// another instrument is busy or stopped: far below the seconds a client would wait on that
// other instrument (3 s and more), far above the scheduling noise of a loaded machine.
constexpr double kNoWaitMargin = 2.0;

class Presence : public Kl450Test::Kl450Service
{
protected:
    void start()
    {
        startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                      "QND_LAUNCH_LOCK_WAIT=90"});
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    }
    // A unit of `model`, its plug-in running (a first command launched it).
    std::string running(const std::string& model, const std::string& serial, const std::string& device)
    {
        const std::string path = attach(model, serial);
        EXPECT_FALSE(path.empty());
        const std::optional<CommandAnswer> answer = send(device, path, "GetCommands", {}, kWait);
        EXPECT_TRUE(answer && answer->code == 0) << qnddLog();
        EXPECT_TRUE(runUntil(kWait, [&] { return PluginProcessOf(mQndd->pid(), path) != 0; }));
        return path;
    }
    // How long one `qnd send` of `args` took, with its exit status and what it printed.
    struct Run
    {
        int status;
        std::string printed;
        double seconds;
    };
    Run timed(const std::vector<std::string>& args)
    {
        const Clock::time_point start = Clock::now();
        auto [status, printed] = qndAll(args);
        return {status, printed, SecondsSince(start)};
    }
    // Sends `name` with `data` for the KL450 at `path` from this process without waiting; its
    // answer comes to `answer`.
    struct Pending
    {
        std::string ticket;
        std::optional<int> code;
        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            auto* self = static_cast<Pending*>(context);
            const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
            if (ticket && self->ticket == ticket)
                self->code = QNDeviceCommandResponseGetCode(response);
        }
    };
    void sendWithoutWaiting(Pending& pending, const std::string& path, const std::string& name,
                            const QuenraDevice::Testing::Arguments& arguments, const Bytes& data)
    {
        QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
        QNDeviceCommandRef command =
            QuenraDevice::Testing::CreateCommand(kDevice, name, arguments, path, &data);
        QNDeviceCenterRegisterResponseObserver(center, &pending, nullptr, &Pending::Response);
        __QNDeviceCenterSendCommand(center, command);
        pending.ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        QNRelease(command);
    }
    // Waits until the KL450 plug-ins' log holds `text` past `from`.
    bool deviceLogged(const std::string& text, std::size_t from)
    {
        return runUntil(kWait, [&] { return deviceLog().find(text, from) != std::string::npos; });
    }
};

// K1 takes another client's 15 MiB Upload. A `qnd send` for K1 is sent and answered by the
// instrument once it is free, within -t; one for K2 meanwhile waits for nothing of K1's.
TEST_F(Presence, ABusyInstrumentIsAnsweredInItsTurnAndSlowsNoOther)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string k1 = running("kl450", "BUSY-1", kDevice);
    const std::string k2 = running("kl450", "FREE-2", kDevice);
    const Run alone = timed({"send", "-t", "60", "-p", k2, kDevice, "GetCommands"});
    ASSERT_EQ(alone.status, 0) << alone.printed;

    Pending upload;
    const std::size_t logged = deviceLog().size();
    sendWithoutWaiting(upload, k1, "Upload",
                       {{"FileType", std::string("StartSound")}, {"FileID", std::string("BIG")}},
                       Pattern(15u << 20, 7));
    ASSERT_TRUE(deviceLogged("TW_FileWrite wrote", logged)) << deviceLog().substr(logged);

    auto busy = std::async(std::launch::async, [&] {
        return qndAll({"send", "-t", "60", "-p", k1, kDevice, "GetFiles"});
    });
    const Run other = timed({"send", "-t", "60", "-p", k2, kDevice, "GetCommands"});
    EXPECT_EQ(other.status, 0) << other.printed;
    EXPECT_LT(other.seconds, alone.seconds + kNoWaitMargin) << "alone: " << alone.seconds << " s";
    std::cout << "qnd send to K2 took " << other.seconds << " s while K1 was busy, " << alone.seconds
              << " s before\n";

    ASSERT_TRUE(
        runUntil(kWait, [&] { return busy.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto [status, printed] = busy.get();
    EXPECT_EQ(status, 0) << printed;
    EXPECT_FALSE(Contains(printed, "no such instrument")) << printed;
    EXPECT_TRUE(runUntil(kWait, [&] { return upload.code.has_value(); }));
    EXPECT_EQ(upload.code.value_or(-1), 0);
    QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterGetDistributedCenter(), &upload, nullptr);
}

// A z6d2 whose plug-in is stopped: by path and by name it is said to be there and not
// answering, with the exit status of a time-out, never "no such instrument"; the list names
// it; a command for another colorimeter meanwhile waits for nothing of it.
TEST_F(Presence, AStoppedPluginIsNamedAsNotAnsweringAndSlowsNoOther)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string stopped = running("colorimeter-t20", "STOP-1", "z6d2");
    const std::string other = running("colorimeter-t27", "GOES-2", "ColorTintoDisplayLite");
    const Run alone = timed({"send", "-t", "60", "-p", other, "ColorTintoDisplayLite", "GetCommands"});
    ASSERT_EQ(alone.status, 0) << alone.printed;

    const pid_t pid = PluginProcessOf(mQndd->pid(), stopped);
    ASSERT_NE(pid, 0);
    const Stopped held(pid);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"send", "-t", "2", "-p", stopped, "z6d2", "Measure"},
          std::vector<std::string>{"send", "-t", "2", "z6d2", "Measure"}}) {
        const auto [status, printed] = qndAll(args);
        SCOPED_TRACE(args.size());
        EXPECT_EQ(status, 75) << printed;
        EXPECT_TRUE(Contains(printed, "z6d2 at " + stopped + " is not answering")) << printed;
        EXPECT_FALSE(Contains(printed, "no such instrument")) << printed;
    }
    const Run served = timed({"send", "-t", "60", "-p", other, "ColorTintoDisplayLite", "GetCommands"});
    EXPECT_EQ(served.status, 0) << served.printed;
    EXPECT_LT(served.seconds, alone.seconds + kNoWaitMargin) << "alone: " << alone.seconds << " s";
    std::cout << "qnd send to another colorimeter took " << served.seconds << " s beside a stopped plug-in, "
              << alone.seconds << " s before\n";

    const auto [listed, list] = qnd({"list"});
    EXPECT_EQ(listed, 0) << list;
    EXPECT_TRUE(Contains(list, "z6d2\n  path: " + stopped + "\n  not answering")) << list;
    EXPECT_TRUE(Contains(list, "  path: " + other + "\n")) << list;
}

// The KL450's plug-in is killed while it sends a 15 MiB file: qnd waits for the service's
// answer and prints it (23, and why), instead of calling the instrument gone.
TEST_F(Presence, APluginKilledMidCommandIsAnsweredWithTheServicesReason)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string path = running("kl450", "KILL-1", kDevice);
    mPath = path;
    const Bytes sound = Pattern(15u << 20, 11);
    for (std::size_t at = 0; at < sound.size(); at += 1000000) {
        const Bytes piece(sound.begin() + static_cast<long>(at),
                          sound.begin() + static_cast<long>(std::min(sound.size(), at + 1000000)));
        act(path,
            at == 0 ? std::vector<std::string>{"put-file", "StartSound.wav"}
                    : std::vector<std::string>{"put-file", "StartSound.wav", "append"},
            piece);
    }
    const pid_t pid = PluginProcessOf(mQndd->pid(), path);
    ASSERT_NE(pid, 0);
    const std::size_t logged = deviceLog().size();
    auto sent = std::async(std::launch::async, [&] {
        return qndAll({"send", "-t", "60", "-p", path, kDevice, "Download", "filename=StartSound.wav"});
    });
    ASSERT_TRUE(deviceLogged("TW_FileRead read", logged)) << deviceLog().substr(logged);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(
        runUntil(kWait, [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto [status, printed] = sent.get();
    EXPECT_EQ(status, 1) << printed;
    EXPECT_TRUE(Contains(printed, "code: 23\nmessage: the instrument's plug-in ended before it answered"))
        << printed;
    EXPECT_FALSE(Contains(printed, "went")) << printed;
}

// A z6d2 unit comes back at its path, its plug-in having ended as it left: a command sent the
// moment the bus has it again is served, never answered as gone.
TEST_F(Presence, ACommandSentAsTheUnitComesBackIsServed)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string path = running("colorimeter-t20", "FLAP-1", "z6d2");
    for (int flap = 0; flap < 5; ++flap) {
        SCOPED_TRACE(flap);
        ASSERT_TRUE(send("z6d2", path, "GetCommands", {}, kWait).has_value());
        auto [detached, said] = usbsim({"detach", path});
        ASSERT_EQ(detached, 0) << said;
        ASSERT_TRUE(runUntil(kWait, [&] {
            const std::optional<CommandAnswer> answer = send("z6d2", path, "GetCommands", {}, kWait);
            return answer && answer->code == -1020;
        })) << qnddLog();
        auto [attached, back] = usbsim({"attach", "colorimeter-t20", "--serial", "FLAP-1"});
        ASSERT_EQ(attached, 0) << back;
        ASSERT_EQ(back.substr(0, back.find_last_not_of("\n ") + 1), path);
        const std::optional<CommandAnswer> answer = send("z6d2", path, "GetCommands", {}, kWait);
        ASSERT_TRUE(answer.has_value());
        EXPECT_EQ(answer->code, 0) << answer->message;
    }
}

// A KL450's plug-in handles its unit's departures itself (it holds on through the unit's
// restarts). Stopped as its unit leaves, it would neither end nor answer: it is ended after
// the stop time-out, the command it held is answered, and the unit, back on the bus, is served
// by a new plug-in. Whether the unit comes back after that or at once, while the stopped
// plug-in still runs.
TEST_F(Presence, AHungPluginOfADepartedUnitIsEndedItsCommandAnsweredAndTheUnitServedAgain)
{
    startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                  "QND_LAUNCH_LOCK_WAIT=90", "QND_PLUGIN_STOP_TIMEOUT=3", "QND_RESTART_DELAY=1"});
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    struct Row
    {
        const char* serial;
        bool backAtOnce;
        int heldAnswer; // the unit away when the plug-in is ended: departed; back: a lost plug-in's
    };
    const Row rows[] = {{"HUNG-LATER", false, -1020}, {"HUNG-AT-ONCE", true, 23}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.serial);
        const std::string path = running("kl450", row.serial, kDevice);
        const pid_t plugin = PluginProcessOf(mQndd->pid(), path);
        ASSERT_NE(plugin, 0);
        const Stopped hung(plugin);
        Pending held;
        // Its observer goes with it, whatever the checks below say.
        const std::unique_ptr<Pending, void (*)(Pending*)> observed(&held, [](Pending* pending) {
            QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterGetDistributedCenter(), pending, nullptr);
        });
        const std::size_t logged = qnddLog().size();
        sendWithoutWaiting(held, path, "GetFiles", {}, Bytes{});
        // Handed to the plug-in before its unit leaves.
        ASSERT_TRUE(runUntil(kWait, [&] {
            return qnddLog().find("'GetFiles' cmd came in", logged) != std::string::npos;
        })) << qnddLog().substr(logged);
        auto [detached, said] = usbsim({"detach", path});
        ASSERT_EQ(detached, 0) << said;
        if (row.backAtOnce) {
            auto [attached, back] = usbsim({"attach", "kl450", "--serial", row.serial});
            ASSERT_EQ(attached, 0) << back;
        }
        ASSERT_TRUE(runUntil(kWait, [&] { return held.code.has_value(); })) << qnddLog();
        EXPECT_EQ(*held.code, row.heldAnswer);
        EXPECT_TRUE(runUntil(kWait, [&] { return ParentOf(plugin) != mQndd->pid(); }))
            << "the stopped plug-in was not ended";
        if (!row.backAtOnce) {
            auto [attached, back] = usbsim({"attach", "kl450", "--serial", row.serial});
            ASSERT_EQ(attached, 0) << back;
        }
        const std::optional<CommandAnswer> served = send(kDevice, path, "GetCommands", {}, kWait);
        ASSERT_TRUE(served.has_value()) << qnddLog();
        EXPECT_EQ(served->code, 0) << served->message;
        const pid_t next = PluginProcessOf(mQndd->pid(), path);
        EXPECT_NE(next, 0);
        EXPECT_NE(next, plugin);
    }
}

// The plug-in of a KL450 that stays plugged in is killed: while the daemon waits to start it
// again, the instrument is listed as restarting, and `qnd send` by path and by name is sent and
// waits for its answer, which the next plug-in gives.
TEST_F(Presence, AnInstrumentWaitingForItsPluginsRestartIsListedAndServed)
{
    startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                  "QND_LAUNCH_LOCK_WAIT=90", "QND_RESTART_DELAY=6"});
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    const std::string path = running("kl450", "RESTART-1", kDevice);
    for (const bool byName : {false, true}) {
        SCOPED_TRACE(byName ? "by name" : "by path");
        // This process keeps a plug-in running (qnd's leaves with qnd).
        ASSERT_TRUE(send(kDevice, path, "GetCommands", {}, kWait).has_value());
        pid_t plugin = 0;
        ASSERT_TRUE(runUntil(kWait, [&] { return (plugin = PluginProcessOf(mQndd->pid(), path)) != 0; }));
        const std::size_t logged = qnddLog().size();
        ASSERT_EQ(::kill(plugin, SIGKILL), 0);
        ASSERT_TRUE(runUntil(kWait, [&] {
            return qnddLog().find("will try and reboot plugin " + path, logged) != std::string::npos;
        })) << qnddLog().substr(logged);
        const auto [listed, list] = qnd({"list"});
        EXPECT_EQ(listed, 0) << list;
        EXPECT_TRUE(Contains(list, std::string(kDevice) + "\n  path: " + path + "\n  restarting")) << list;
        std::vector<std::string> args{"send", "-t", "60"};
        if (!byName)
            args.insert(args.end(), {"-p", path});
        args.insert(args.end(), {kDevice, "GetCommands"});
        const auto [status, printed] = qndAll(args);
        EXPECT_EQ(status, 0) << printed;
        EXPECT_FALSE(Contains(printed, "no such instrument")) << printed;
        EXPECT_NE(PluginProcessOf(mQndd->pid(), path), plugin);
    }
}

} // namespace

// A z6d2 whose USB exchange times out answers Measure with the library's code and, through
// qndd and qnd, in words.
TEST_F(Presence, AColorimetersUsbTimeOutIsAnsweredInWords)
{
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string path = running("colorimeter-t20", "SLOW-1", "z6d2");
    auto [faulted, said] = usbsim({"fault", path, "timeout", "on=control", "count=0"});
    ASSERT_EQ(faulted, 0) << said;
    const auto [status, printed] = qndAll({"send", "-t", "60", "-p", path, "z6d2", "Measure"});
    EXPECT_EQ(status, 1) << printed;
    EXPECT_TRUE(
        Contains(printed, "code: 16465\nmessage: the colorimeter did not answer on USB in time (16465)\n"))
        << printed;
}
