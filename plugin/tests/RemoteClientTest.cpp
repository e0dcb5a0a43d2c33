// An application on another computer uses an instrument through the whole service: qndd
// with advertising on, the example plug-in and its instrument on the simulation bus, this
// process as a local client, and a client in another network namespace that reaches the hub
// through a non-loopback address, so that the hub finds no process of it on this machine.

#include "PluginTestSupport.h"
#include "QuenraDevice/Testing/CenterTestSupport.h"
#include "QuenraDevice/Testing/NetworkNamespace.h"
#include "QuenraDevice/Testing/ServiceFixture.h"
#include "ServicesTestSupport.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNDevice.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace {

using QuenraDevice::Held;
using HeldString = Held<QNStringRef>;

const char* const kDevice = "ExampleDevice";

// A network namespace joined to this one by a pair of virtual interfaces, with an address at
// each end: a program run in it is a host of its own as far as the hub can tell. Needs root,
// `ip` and `nsenter`; `reason()` says why there is none.
class OtherHost
{
public:
    OtherHost()
    {
        mIp = FirstProgram({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"});
        mEnter = FirstProgram({"/usr/bin/nsenter", "/bin/nsenter", "/usr/sbin/nsenter"});
        if (mIp.empty() || mEnter.empty()) {
            mReason = "the ip (iproute2) or nsenter (util-linux) program is not installed";
            return;
        }
        if (!mSpace.ready()) {
            mReason = mSpace.reason();
            return;
        }
        // Names and a /30 network of this process's own, so that runs side by side never meet.
        const unsigned pid = static_cast<unsigned>(::getpid());
        mHere = "qndr" + std::to_string(pid) + "a";
        const std::string there = "qndr" + std::to_string(pid) + "b";
        const unsigned base = (pid << 2) & 0xFFFFFFu;
        const std::string prefix =
            "10." + std::to_string(base >> 16) + "." + std::to_string((base >> 8) & 0xFF) + ".";
        mHostAddress = prefix + std::to_string((base & 0xFF) + 1);
        const std::string peerAddress = prefix + std::to_string((base & 0xFF) + 2);
        const std::string holder = std::to_string(mSpace.holder());
        const std::vector<std::vector<std::string>> steps = {
            {mIp, "link", "add", mHere, "type", "veth", "peer", "name", there},
            {mIp, "link", "set", there, "netns", holder},
            {mIp, "addr", "add", mHostAddress + "/30", "dev", mHere},
            {mIp, "link", "set", mHere, "up"},
            {mEnter, "--net=" + namespacePath(), mIp, "addr", "add", peerAddress + "/30", "dev", there},
            {mEnter, "--net=" + namespacePath(), mIp, "link", "set", there, "up"},
            {mEnter, "--net=" + namespacePath(), mIp, "link", "set", "lo", "up"},
        };
        for (const auto& step : steps) {
            const std::vector<std::string> arguments(step.begin() + 1, step.end());
            if (RunProgram(step[0], arguments, {}).first != 0) {
                mReason = "cannot make a network namespace here (" + step[0] + " " + arguments[0] + " " +
                          arguments[1] + " failed)";
                return;
            }
            mLinked = true;
        }
    }
    ~OtherHost()
    {
        // Deleting one end of the pair deletes both, at once rather than whenever the kernel
        // gets round to the namespace the holder leaves behind.
        if (mLinked)
            RunProgram(mIp, {"link", "del", mHere}, {});
    }
    OtherHost(const OtherHost&) = delete;
    OtherHost& operator=(const OtherHost&) = delete;

    bool ready() const { return mReason.empty(); }
    const std::string& reason() const { return mReason; }
    // This machine's address as the other host reaches it.
    const std::string& hostAddress() const { return mHostAddress; }

    // The command line that runs `program` with `environment` on the other host.
    std::vector<std::string> command(const std::string& program,
                                     const std::vector<std::string>& environment) const
    {
        std::vector<std::string> argv = {mEnter, "--net=" + namespacePath(), "/usr/bin/env"};
        argv.insert(argv.end(), environment.begin(), environment.end());
        argv.push_back(program);
        return argv;
    }

private:
    static std::string FirstProgram(std::initializer_list<const char*> candidates)
    {
        for (const char* candidate : candidates)
            if (::access(candidate, X_OK) == 0)
                return candidate;
        return std::string();
    }

    std::string namespacePath() const { return mSpace.path(); }

    QuenraDevice::Testing::NetworkNamespace mSpace;
    std::string mIp;
    std::string mEnter;
    std::string mHere;
    std::string mHostAddress;
    std::string mReason;
    bool mLinked = false;
};

// What this process's center delivers about one device name.
struct Seen
{
    std::vector<std::string> messages;
    int statuses = 0;
    static void Message(void* context, QNStringRef, QNStringRef text)
    {
        const char* chars = text ? QNStringGetCString(text) : nullptr;
        static_cast<Seen*>(context)->messages.push_back(chars ? chars : "");
    }
    static void Device(void* context, QNDeviceRef, int event)
    {
        if (event == kQNDeviceEventStatus)
            ++static_cast<Seen*>(context)->statuses;
    }
};

int IdentityOf(const std::string& identifier)
{
    return QNProcessIdentifierGetProcessID(identifier.c_str());
}

class RemoteClientTest : public ServiceFixture
{
};

TEST_F(RemoteClientTest, ClientOnAnotherHostListsLocksAndCommandsAndCannotPoseAsALocalProcess)
{
    OtherHost other;
    if (!other.ready())
        GTEST_SKIP() << "no other host to test from: " << other.reason();
    // Advertising is on; it meets a bus of its own without avahi-daemon (logged, the hub serves
    // on), never the machine's.
    QuenraDeviceTest::PrivateBus noAvahi;
    startService(
        {"QND_ADVERTISE=1", "QND_PLUGIN_PATH=" QND_TEST_PLUGIN_DIR, "QND_PLUGIN_CONNECT_RETRY_DELAY=0.1",
         "DBUS_SYSTEM_BUS_ADDRESS=" +
             (noAvahi.address().empty() ? std::string("unix:path=/nonexistent") : noAvahi.address())});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitForLog("starting up bonjour")) << qnddLog();
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    const std::string path = attach("loopback", "LOOP-REMOTE");
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(center, kEventSeconds));

    CenterTest::PeerProcess remote(other.command(
        QND_REMOTE_PEER_PATH, {"QND_HUB_HOST=" + other.hostAddress(), "QND_HUB_PORT=" + std::to_string(mPort),
                               "QND_CONFIG=/dev/null", "QND_LOG_DIR=" + mFolder + "/client-log"}));
    const std::string ready = remote.waitFor("ready ", 30);
    ASSERT_FALSE(ready.empty()) << qnddLog();
    const std::string identifier = ready.substr(6);
    EXPECT_GE(IdentityOf(identifier), 1 << 30) << identifier; // the hub's, never a local process id

    auto ask = [&](const std::string& request, const std::string& answer, double seconds = 40) {
        remote.tell(request);
        const std::size_t before = remote.lines().size();
        std::string line;
        CenterTest::RunUntil(seconds, [&] {
            const auto& lines = remote.lines();
            for (std::size_t i = before; i < lines.size(); ++i)
                if (lines[i].rfind(answer, 0) == 0 || lines[i].rfind("no ", 0) == 0 ||
                    lines[i].rfind("missing", 0) == 0 || lines[i].rfind("unanswered", 0) == 0) {
                    line = lines[i];
                    return true;
                }
            return false;
        });
        return line;
    };

    // Discovery, the lock, a command and its response, as for a local client.
    EXPECT_EQ(ask(std::string("list ") + kDevice + " 20", "listed"), "listed " + path) << qnddLog();
    ASSERT_EQ(ask(std::string("send ") + kDevice + " " + path + " Lock", "response"), "response Lock 0")
        << qnddLog();
    // The lock is held by the identity the hub issued, as every client sees in the record.
    HeldString deviceName = HeldString::Adopt(QNStringCreateWithCString(kDevice));
    std::string holder;
    CenterTest::RunUntil(15, [&] {
        QNDeviceRef record = QNDeviceCenterGetDeviceByName(center, deviceName.get());
        QNStringRef text = record ? QNDeviceGetLockHolder(record) : nullptr;
        holder = text ? QNStringGetCString(text) : "";
        return !holder.empty();
    });
    EXPECT_EQ(holder, identifier);
    EXPECT_EQ(PluginTestSupport::ToolCode(qnd({"send", "-t", "20", "-p", path, kDevice, "Measure"}).second),
              -1022);
    EXPECT_EQ(ask(std::string("send ") + kDevice + " " + path + " Calibrate", "response"),
              "response Calibrate 0");

    // Posts that claim to come from the daemon or from this (local) process are not trusted,
    // and status posts of a client on another host never reach anyone.
    Seen seen;
    HeldString probe = HeldString::Adopt(QNStringCreateWithCString("RemoteProbe"));
    QNDeviceCenterRegisterMessageObserver(center, &seen, probe.get(), &Seen::Message);
    QNDeviceCenterRegisterDeviceObserver(center, &seen, probe.get(), &Seen::Device);
    struct Forgery
    {
        const char* who;
        pid_t pid;
    };
    for (const Forgery& forgery :
         {Forgery{"the daemon", mQndd->pid()}, Forgery{"a local client", ::getpid()}}) {
        const std::size_t before = seen.messages.size();
        const std::string forged = ask("forge " + std::to_string(forgery.pid) + " RemoteProbe", "forged");
        ASSERT_EQ(forged.rfind("forged ", 0), 0u) << forgery.who << ": " << forged;
        EXPECT_GE(IdentityOf(forged.substr(7)), 1 << 30) << forgery.who;
        ASSERT_TRUE(CenterTest::RunUntil(15, [&] { return seen.messages.size() > before; })) << forgery.who;
        EXPECT_EQ(seen.messages.back(), "genuine") << forgery.who;
    }
    EXPECT_EQ(ask("status RemoteProbe", "posted"), "posted");
    EXPECT_EQ(ask("message RemoteProbe after", "posted"), "posted");
    ASSERT_TRUE(
        CenterTest::RunUntil(15, [&] { return !seen.messages.empty() && seen.messages.back() == "after"; }));
    EXPECT_EQ(seen.messages, (std::vector<std::string>{"genuine", "genuine", "after"}));
    EXPECT_EQ(seen.statuses, 0);
    QNDeviceCenterUnregisterMessageObserver(center, &seen, probe.get());
    QNDeviceCenterUnregisterDeviceObserver(center, &seen, probe.get());

    // A command posted before the hub said who the process is goes out under that identity,
    // so its response finds the way back: from the other host, and from this machine through
    // its non-loopback address (the hub finds that process here and answers with its own id).
    const std::vector<std::string> environment = {
        "QND_HUB_HOST=" + other.hostAddress(), "QND_HUB_PORT=" + std::to_string(mPort),
        "QND_CONFIG=/dev/null", "QND_LOG_DIR=" + mFolder + "/client-log"};
    for (const bool remotely : {true, false}) {
        const std::vector<std::string> argv = remotely ? other.command(QND_REMOTE_PEER_PATH, environment)
                                                       : std::vector<std::string>{QND_REMOTE_PEER_PATH};
        std::vector<std::string> args(argv.begin() + 1, argv.end());
        for (const char* word : {"early", kDevice, path.c_str(), "GetCommands"})
            args.push_back(word);
        EXPECT_EQ(RunProgram(argv[0], args, remotely ? std::vector<std::string>{} : environment).second,
                  "response GetCommands 0\n")
            << (remotely ? "from the other host" : "from this machine");
    }
}

} // namespace
