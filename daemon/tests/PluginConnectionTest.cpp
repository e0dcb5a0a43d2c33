// A plug-in's hub connection, through the real daemon and the test plug-in: no other process of
// the user the plug-in runs as can take it or trace the plug-in, from the plug-in's exec on; a
// plug-in within its user's reach is refused before it is bound; what is written on its
// connection speaks only for the plug-in's own instrument and answers only what the plug-in was
// handed, and an answer goes to the connection that asked, never to a later process that has
// its pid. The other processes change user (and choose their pid), which needs root: skipped
// otherwise.

#include "OtherUser.h"
#include "RawPosts.h"
#include "ServiceUnderFaults.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

namespace {

using P = Protocol;
using QuenraDevice::Testing::CreateCommand;

constexpr const char* kDevice = "TestPlugin";

int PidfdOpen(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

int PidfdGetfd(int pidfd, int descriptor)
{
    return static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, descriptor, 0));
}

// The user and group a process runs as.
std::optional<std::pair<uid_t, gid_t>> CredentialsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::optional<uid_t> uid;
    std::optional<gid_t> gid;
    for (std::string key; status >> key;) {
        if (key == "Uid:") {
            long value = 0;
            status >> value;
            uid = static_cast<uid_t>(value);
        } else if (key == "Gid:") {
            long value = 0;
            status >> value;
            gid = static_cast<gid_t>(value);
        }
        status.ignore(1 << 16, '\n');
    }
    if (!uid || !gid)
        return std::nullopt;
    return std::make_pair(*uid, *gid);
}

// A copy of `pid`'s connection to the hub on `port` (root may take any process's descriptors);
// -1 when it has none.
int TakeHubConnection(pid_t pid, int port)
{
    const int pidfd = PidfdOpen(pid);
    if (pidfd < 0)
        return -1;
    int found = -1;
    for (int descriptor = 0; descriptor < 256 && found < 0; ++descriptor) {
        const int copy = PidfdGetfd(pidfd, descriptor);
        if (copy < 0)
            continue;
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            found = copy;
        else
            ::close(copy);
    }
    ::close(pidfd);
    return found;
}

// The user and group plug-ins run as in these tests.
std::optional<std::pair<uid_t, gid_t>> PluginsUser()
{
    const passwd* entry = ::getpwnam("nobody");
    if (!entry)
        return std::nullopt;
    return std::make_pair(entry->pw_uid, entry->pw_gid);
}

// The children of `parent` now, from every thread's list (readable by everyone).
std::vector<pid_t> ChildrenOf(pid_t parent)
{
    std::vector<pid_t> children;
    const std::string tasks = "/proc/" + std::to_string(parent) + "/task";
    DIR* list = ::opendir(tasks.c_str());
    if (!list)
        return children;
    while (const dirent* entry = ::readdir(list)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream file(tasks + "/" + entry->d_name + "/children");
        for (pid_t child; file >> child;)
            children.push_back(child);
    }
    ::closedir(list);
    return children;
}

std::string Joined(const std::set<pid_t>& pids)
{
    std::string text;
    for (pid_t pid : pids)
        text += (text.empty() ? "" : " ") + std::to_string(pid);
    return text;
}

std::set<pid_t> Pids(const std::string& text)
{
    std::set<pid_t> pids;
    std::istringstream words(text);
    for (pid_t pid; words >> pid;)
        pids.insert(pid);
    return pids;
}

// What a process of the plug-ins' user does to every new child of qndd, as fast as it can:
// attaches to it (PTRACE_SEIZE, which leaves it running) and looks whether it is dumpable (its
// /proc files are then its user's, not root's). Until told to stop; then it tells the children
// it saw, those it attached to and those it found dumpable, a line each.
int SeizeEveryChild(OtherUser& self, pid_t qndd)
{
    using Clock = std::chrono::steady_clock;
    std::map<pid_t, Clock::time_point> seen;
    std::set<pid_t> seized, open;
    self.tell("watching");
    while (!self.stopRequested()) {
        const Clock::time_point now = Clock::now();
        for (pid_t child : ChildrenOf(qndd)) {
            const auto first = seen.emplace(child, now).first->second;
            // Each for a few seconds: long past any start, short of a later process with its pid.
            if (seized.count(child) || now - first > std::chrono::seconds(5))
                continue;
            if (::ptrace(PTRACE_SEIZE, child, nullptr, nullptr) == 0)
                seized.insert(child);
            struct stat info
            {
            };
            if (::stat(("/proc/" + std::to_string(child) + "/status").c_str(), &info) == 0 &&
                info.st_uid == ::getuid())
                open.insert(child);
        }
        // A seized process stops at each signal and group stop: it is let go on at once.
        int status = 0;
        for (pid_t stopped; (stopped = ::waitpid(-1, &status, __WALL | WNOHANG)) > 0;)
            if (WIFSTOPPED(status))
                ::ptrace(
                    PTRACE_CONT, stopped, nullptr,
                    reinterpret_cast<void*>(static_cast<long>((status >> 16) != 0 ? 0 : WSTOPSIG(status))));
        ::sched_yield();
    }
    std::set<pid_t> all;
    for (const auto& entry : seen)
        all.insert(entry.first);
    self.tell(Joined(all));
    self.tell(Joined(seized));
    self.tell(Joined(open));
    return 0;
}

class PluginConnection : public ServiceUnderFaults
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "other users' processes need root to change user and to choose their pid";
        startService();
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    }

    // Attaches an instrument and starts its plug-in; the plug-in's process.
    pid_t startPlugin(const std::string& serial, std::string& path)
    {
        path = attach("ColorTinto", serial);
        const std::optional<CommandAnswer> first = send(kDevice, path, "Ping", {});
        EXPECT_TRUE(first && first->code == 0) << (first ? first->message : "unanswered") << "\n"
                                               << qnddLog();
        return first ? AnsweringProcess(first->message) : 0;
    }

    // Sends `name` to `path` from this process without waiting: its receipt's identifier and ticket.
    std::pair<std::string, std::string> sendTracked(const std::string& path, const std::string& name)
    {
        answers();
        QNDeviceCommandRef command = CreateCommand(kDevice, name, {}, path);
        __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), command);
        QNReceiptRef receipt = QNDeviceCommandGetReceipt(command);
        std::pair<std::string, std::string> sent{QNReceiptGetProcessIdentifier(receipt),
                                                 QNReceiptGetTicket(receipt)};
        QNRelease(command);
        return sent;
    }
};

// The plug-in runs as the console user. Another process of that user asks the kernel for each
// of the running plug-in's descriptors (its hub connection among them): it gets none.
TEST_F(PluginConnection, AProcessOfThePluginsUserCannotTakeItsDescriptors)
{
    std::string path;
    const pid_t plugin = startPlugin("TAKE1", path);
    ASSERT_GT(plugin, 0);
    const auto credentials = CredentialsOf(plugin);
    ASSERT_TRUE(credentials);
    if (credentials->first == 0)
        GTEST_SKIP() << "the plug-in runs as root here: no other user's process to try with";
    // There is something to take: root still can.
    const int connection = TakeHubConnection(plugin, mPort);
    ASSERT_GE(connection, 0) << "the plug-in holds no connection to the hub";
    ::close(connection);

    OtherUser sameUser(
        [plugin](OtherUser& self) {
            const int pidfd = PidfdOpen(plugin);
            if (pidfd < 0)
                return 3;
            int taken = 0;
            for (int descriptor = 0; descriptor < 256; ++descriptor) {
                const int copy = PidfdGetfd(pidfd, descriptor);
                if (copy >= 0) {
                    ++taken;
                    ::close(copy);
                }
            }
            self.tell("taken " + std::to_string(taken));
            return 0;
        },
        credentials->first, credentials->second);
    ASSERT_TRUE(sameUser.started());
    EXPECT_EQ(sameUser.readLine(kEventSeconds), "taken 0");
    EXPECT_EQ(sameUser.wait(kEventSeconds), 0);
}

// A process of the plug-ins' user watches qndd's children and attaches to each new one as fast
// as it can, while plug-ins start for one instrument after another. It never holds a plug-in
// that serves: every command is answered by its instrument (or refused, saying why), and no
// plug-in was ever attached to or dumpable, from its exec to its end.
TEST_F(PluginConnection, AProcessOfThePluginsUserAttachingToEachNewChildNeverHoldsAPlugin)
{
    constexpr int kPlugins = 6;
    const auto user = PluginsUser();
    if (!user)
        GTEST_SKIP() << "no user 'nobody'";
    const pid_t qndd = mQndd->pid();
    OtherUser tracer([qndd](OtherUser& self) { return SeizeEveryChild(self, qndd); }, user->first,
                     user->second);
    ASSERT_TRUE(tracer.started());
    ASSERT_EQ(tracer.readLine(kEventSeconds), "watching");

    std::set<pid_t> served;
    for (int i = 0; i < kPlugins; ++i) {
        const std::string path = attach("ColorTinto", "SEIZE" + std::to_string(i));
        const std::optional<CommandAnswer> answer = send(kDevice, path, "Ping", {});
        ASSERT_TRUE(answer) << "instrument " << i << " unanswered\n" << qnddLog();
        if (answer->code == 0)
            served.insert(AnsweringProcess(answer->message));
        else
            EXPECT_TRUE(Contains(answer->message, "refused")) << answer->code << " " << answer->message;
    }
    tracer.stop();
    const std::set<pid_t> seen = Pids(tracer.readLine(kEventSeconds));
    const std::set<pid_t> seized = Pids(tracer.readLine(kEventSeconds));
    const std::set<pid_t> open = Pids(tracer.readLine(kEventSeconds));
    EXPECT_EQ(tracer.wait(kEventSeconds), 0);

    const std::vector<pid_t> plugins = pluginProcesses();
    EXPECT_EQ(plugins.size(), static_cast<std::size_t>(kPlugins));
    for (pid_t plugin : plugins) {
        // The tracer had its chance at each of them.
        EXPECT_TRUE(seen.count(plugin)) << "plug-in " << plugin << " was never seen as qndd's child";
        EXPECT_FALSE(seized.count(plugin))
            << "plug-in " << plugin << " was attached to" << (served.count(plugin) ? " and served" : "");
        EXPECT_FALSE(open.count(plugin))
            << "plug-in " << plugin << " was dumpable" << (served.count(plugin) ? " and served" : "");
    }
    EXPECT_FALSE(served.empty()) << qnddLog();
}

// What is written on a plug-in's connection by whoever holds it: an answer to another
// instrument's command, carrying its sender's receipt, and an answer to a receipt nobody
// handed the plug-in. Neither reaches anyone as the instrument's answer; the victim's command
// is answered by its own instrument.
TEST_F(PluginConnection, AnswersToCommandsThePluginWasNotHandedAreNotRelayed)
{
    std::string victimPath, takenPath;
    ASSERT_GT(startPlugin("VICTIM1", victimPath), 0);
    const pid_t taken = startPlugin("TAKEN1", takenPath);
    ASSERT_GT(taken, 0);
    RawClient connection(RawClient::Adopt{}, TakeHubConnection(taken, mPort));
    ASSERT_TRUE(connection.connected());

    // Answered 3 seconds after the plug-in took it: the forged answers come first.
    const auto [identifier, ticket] = sendTracked(victimPath, "TestSlow");
    ASSERT_TRUE(waitForLog("'TestSlow' cmd came in")) << qnddLog();
    for (const auto& [forgedTicket, path] :
         {std::make_pair(ticket, victimPath), std::make_pair(std::string("made-up-1"), takenPath)})
        connection.sendPacket(
            3, P::kProtocolTypePost, P::kProtocolNotificationResponse,
            ResponsePost(std::to_string(taken) + "-taken", identifier, forgedTicket, path, 0, "forged"));
    ASSERT_TRUE(runUntil(kEventSeconds, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    const CommandAnswer answer = answers().byTicket[ticket].front();
    EXPECT_EQ(answer.code, 0);
    EXPECT_NE(answer.message, "forged") << qnddLog();
    EXPECT_NE(AnsweringProcess(answer.message), taken);
    // Written well before the real answer came: had it been relayed, it would be here.
    EXPECT_EQ(answers().count("made-up-1"), 0u);
    EXPECT_TRUE(waitForLog("a plug-in speaks for its own instrument only")) << qnddLog();
    EXPECT_TRUE(waitForLog("an answer to a command the plug-in was not handed")) << qnddLog();
}

// A client sends a slow command and leaves before its answer. A process of another user that
// gets the same pid connects: the answer never reaches it.
TEST_F(PluginConnection, AnAnswerForAClientThatLeftReachesNoLaterProcessWithItsPid)
{
    std::string path;
    ASSERT_GT(startPlugin("PID1", path), 0);
    const int port = mPort;
    pid_t asker = 0;
    {
        OtherUser first(
            [port, path](OtherUser& self) {
                const std::string identifier = std::to_string(getpid()) + "-asker";
                std::unique_ptr<RawClient> client = Connect(port, identifier);
                if (!client)
                    return 3;
                client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                   CommandPost(identifier, "slow-1", "TestSlow", path));
                // Its own command relayed back: the hub has it.
                for (;;) {
                    std::unique_ptr<Protocol> packet = client->receive(30);
                    if (!packet)
                        return 3;
                    if (packet->GetNotification() == P::kProtocolNotificationCommand &&
                        Payload(*packet).find("slow-1") != std::string::npos)
                        break;
                }
                self.tell("sent");
                // Stays until the plug-in has the command: leaving earlier could have the
                // daemon drop it as a command whose sender has left.
                while (!self.stopRequested())
                    client->receive(0.05);
                return 0;
            },
            0, 0);
        ASSERT_TRUE(first.started());
        ASSERT_EQ(first.readLine(kEventSeconds), "sent");
        ASSERT_TRUE(waitForLog("'TestSlow' cmd came in")) << qnddLog();
        asker = first.pid();
        first.stop();
        ASSERT_EQ(first.wait(kEventSeconds), 0);
    }
    OtherUser later(
        [port, asker](OtherUser& self) {
            if (getpid() != asker)
                return 4;
            // Served by the hub before the plug-in answers (3 seconds after it took the command).
            std::unique_ptr<RawClient> client = Connect(port, std::to_string(getpid()) + "-later");
            if (!client)
                return 3;
            self.tell("connected");
            int answers = 0;
            while (!self.stopRequested())
                if (std::unique_ptr<Protocol> packet = client->receive(0.05))
                    if (packet->GetNotification() == P::kProtocolNotificationResponse &&
                        Payload(*packet).find("slow-1") != std::string::npos)
                        ++answers;
            self.tell("answers " + std::to_string(answers));
            return 0;
        },
        kOtherUser, kOtherUser, asker);
    if (!later.started())
        GTEST_SKIP() << "the kernel would not give a new process pid " << asker << " (clone3 set_tid)";
    ASSERT_EQ(later.readLine(kEventSeconds), "connected");
    // The plug-in answers 3 seconds after it took the command; the hub relays no answer nobody
    // waits for (the one that asked has left: no error of the plug-in's).
    EXPECT_TRUE(waitForLog("the client it answers has left")) << qnddLog();
    later.stop();
    EXPECT_EQ(later.readLine(kEventSeconds), "answers 0");
    EXPECT_EQ(later.wait(kEventSeconds), 0);
}

// A root daemon whose program the console user can read (so that the kernel would start its
// plug-ins dumpable) starts none: the command is answered with why, and no plug-in ran.
class ReadableDaemon : public ServiceUnderFaults
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the plug-ins must run as another user than the daemon's";
        std::string folder = (std::filesystem::temp_directory_path() / "qnd-readable-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(folder.data()));
        mCopyFolder = folder;
        mQnddProgram = mCopyFolder + "/qndd";
        std::filesystem::copy_file(QNDD_PATH, mQnddProgram);
        ASSERT_EQ(::chmod(mQnddProgram.c_str(), 0755), 0);
        startService();
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    }
    void TearDown() override
    {
        ServiceUnderFaults::TearDown();
        std::error_code ignored;
        if (!mCopyFolder.empty())
            std::filesystem::remove_all(mCopyFolder, ignored);
    }
    std::string mCopyFolder;
};

TEST_F(ReadableDaemon, StartsNoPluginAndSaysWhy)
{
    const std::string path = attach("ColorTinto", "READABLE1");
    const std::optional<CommandAnswer> answer = send(kDevice, path, "Ping", {});
    ASSERT_TRUE(answer) << qnddLog();
    EXPECT_EQ(answer->code, 23) << answer->message;
    EXPECT_TRUE(Contains(answer->message,
                         "the instrument's plug-in was not started, since the console user "
                         "could have traced it: the program can be read by the user it runs as"))
        << answer->message;
    EXPECT_TRUE(Contains(answer->message, mQnddProgram)) << answer->message;
    EXPECT_TRUE(pluginProcesses().empty());
}

// A plug-in that another process of its user could hold as it connects: one dumpable, one
// traced (by a child of its own). The daemon does not bind it: it ends it and answers the
// command that started it with why.
struct ReachableCase
{
    const char* mode;
    const char* why;
};

void PrintTo(const ReachableCase& test, std::ostream* out)
{
    *out << test.mode;
}

class ReachablePlugin : public ServiceUnderFaults, public testing::WithParamInterface<ReachableCase>
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the plug-ins must run as another user than the daemon's";
        startService({std::string("QND_TEST_PLUGIN_MODE=") + GetParam().mode});
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    }
};

TEST_P(ReachablePlugin, IsRefusedEndedAndItsCommandAnsweredWithWhy)
{
    const std::string path = attach("ColorTinto", std::string("REACH-") + GetParam().mode);
    const std::optional<CommandAnswer> answer = send(kDevice, path, "Ping", {});
    ASSERT_TRUE(answer) << qnddLog();
    EXPECT_EQ(answer->code, 23) << answer->message;
    EXPECT_TRUE(Contains(answer->message, "the instrument's plug-in was refused")) << answer->message;
    EXPECT_TRUE(Contains(answer->message, GetParam().why)) << answer->message;
    EXPECT_TRUE(waitForLog("refused, not bound and ended")) << qnddLog();
    const std::vector<pid_t> plugins = pluginProcesses();
    ASSERT_EQ(plugins.size(), 1u);
    EXPECT_TRUE(runUntil(kEventSeconds, [&] { return processGone(plugins[0]); })) << qnddLog();
    EXPECT_TRUE(commandsRun(plugins[0]).empty()) << "the refused plug-in was handed a command";
}

INSTANTIATE_TEST_SUITE_P(Modes, ReachablePlugin,
                         testing::Values(ReachableCase{"dumpable", "it is dumpable"},
                                         ReachableCase{"traced", "is traced by process"}),
                         [](const testing::TestParamInfo<ReachableCase>& info) {
                             return std::string(info.param.mode) == "dumpable" ? "Dumpable" : "Traced";
                         });

} // namespace
