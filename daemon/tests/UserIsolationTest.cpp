// Two local users of one machine, through the real daemon and the test plug-in: what one
// user asks of an instrument (measurements, downloads, uploads) never reaches the other's
// processes, and one user's floods (commands, memory, connection churn) leave the other
// answered with the daemon's memory bounded. The other user's process is a child
// that changes to an unused uid, which needs root: skipped otherwise.

#include "NextAnswer.h"
#include "OtherUser.h"
#include "PostCounter.h"
#include "QuenraDevice/Testing/RawClient.h"
#include "QuenraDevice/Testing/ServiceFixture.h"
#include "RawPosts.h"

#include "../../framework/src/PostCoder.h"

#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNMeasurement.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using QuenraDevice::Testing::CreateCommand;
using P = Protocol;
using Clock = std::chrono::steady_clock;

constexpr const char* kDevice = "TestPlugin";
constexpr std::size_t kMiB = 1024 * 1024;
// What user A's instrument answers and what A uploads: none of it may reach user B.
const std::vector<std::string> kPrivateMarkers = {"95.0470001", "DOWNLOADED-BYTES", "UPLOADED-BY-USER-A"};

// Reads and drops whatever waits on `client`, without blocking.
void Drain(RawClient& client)
{
    char chunk[65536];
    while (client.fd() >= 0 && ::recv(client.fd(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
    }
}

// Peak resident memory of a process (procfs' high-water mark).
std::size_t PeakResidentBytes(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string key; status >> key;) {
        if (key == "VmHWM:") {
            std::size_t kilobytes = 0;
            status >> kilobytes;
            return kilobytes * 1024;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// Asks the test plug-in's instrument at `path` for a download of `bytes` from a raw client that
// goes by `identifier`.
void SendDownload(RawClient& client, const std::string& identifier, const std::string& ticket,
                  const std::string& path, std::size_t bytes)
{
    using namespace QuenraDevice;
    QNDeviceCommandRef download =
        CreateCommand(kDevice, "Download", {{"Bytes", std::to_string(bytes)}}, path);
    ReceiptObject& receipt = *ObjectCast<CommandObject>(download)->receipt;
    receipt.processIdentifier = identifier;
    receipt.ticket = ticket;
    receipt.source = "slow";
    Post post;
    post.kind = kPostCommand;
    post.sender = identifier;
    post.command = Held<QNDeviceCommandRef>::Adopt(download);
    HeldData encoded = EncodePost(post);
    client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                      std::string(reinterpret_cast<const char*>(QNDataGetBytes(encoded.get())),
                                  QNDataGetLength(encoded.get())));
}

// Whether `reader` has read a download answer of `bytes` since it last counted none.
bool AnsweredDownload(const PostCounter& reader, std::size_t bytes)
{
    return std::any_of(reader.largeLengths.begin(), reader.largeLengths.end(),
                       [bytes](std::size_t length) { return length >= bytes && length < bytes + kMiB; });
}

// Another user's process that posts messages of `bytes` every `period`, reading its own copies.
// It tells "posting", then "posted" once its first message has come back to it (the hub has
// relayed it to everyone).
int PostLargeMessages(OtherUser& self, int port, std::size_t bytes, std::chrono::milliseconds period)
{
    std::unique_ptr<RawClient> client = Connect(port, std::to_string(getpid()) + "-poster");
    if (!client)
        return 3;
    self.tell("posting");
    const std::string payload(bytes, 'M');
    bool told = false;
    for (auto next = Clock::now(); !self.stopRequested();) {
        const std::vector<std::uint8_t> message =
            RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, payload,
                              Protocol::Now(), static_cast<std::uint32_t>(getpid()));
        // The hub takes a post only as fast as its readers let it: a stop asked meanwhile ends
        // the post where it stands, as a leaving sender's does. Its own copies are read as they
        // come meanwhile (once the first is known back), as a client reading its own posts does.
        for (std::size_t sent = 0; sent < message.size();) {
            if (self.stopRequested())
                return 0;
            pollfd p{client->fd(), short(told ? POLLOUT | POLLIN : POLLOUT), 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (told && (p.revents & POLLIN) != 0)
                Drain(*client);
            if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) == 0)
                continue;
            const ssize_t n = ::send(client->fd(), message.data() + sent, message.size() - sent,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // Dropped by the hub: the load it made is spent; nothing more to post.
                while (!self.stopRequested())
                    ::poll(nullptr, 0, 50);
                return 0;
            }
            sent += n > 0 ? std::size_t(n) : 0;
        }
        for (std::unique_ptr<Protocol> own; !told;) {
            if (!(own = client->receive(kEventSeconds)))
                return 4;
            told = own->GetDataLength() == bytes;
            if (told)
                self.tell("posted");
        }
        for (next += period; Clock::now() < next && !self.stopRequested();) {
            Drain(*client);
            ::poll(nullptr, 0, 10);
        }
    }
    return 0;
}

// A raw client that goes by `identifier`, served once its own first post came back to `reader`.
bool JoinSlow(RawClient& slow, PostCounter& reader, const std::string& identifier)
{
    slow.sendAck(1, identifier, "slow");
    slow.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "joined slow");
    return reader.readUntil([&] { return reader.saw("joined slow"); }, 60);
}

// Another user's process that sends `command` every `period` on each of `connections`
// connections, reading and dropping what comes back. It tells "sending" once all are served.
int SendCommands(OtherUser& self, int port, const std::string& name, const std::string& argument,
                 int connections, std::chrono::microseconds period)
{
    using namespace QuenraDevice;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> payloads;
    for (int i = 0; i < connections; ++i) {
        const std::string identifier = std::to_string(getpid()) + "-sender" + std::to_string(i);
        clients.push_back(Connect(port, identifier));
        if (!clients.back())
            return 3;
        const bool poll = name == "poll";
        QNDeviceCommandRef command =
            CreateCommand(poll ? "" : kDevice, name,
                          argument.empty() ? Testing::Arguments{} : Testing::Arguments{{"Bulk", argument}},
                          poll ? "" : "usb:/made-up-bulk");
        ReceiptObject& receipt = *ObjectCast<CommandObject>(command)->receipt;
        receipt.processIdentifier = identifier;
        receipt.ticket = "flood";
        receipt.source = "other-user";
        Post post;
        post.kind = kPostCommand;
        post.sender = identifier;
        post.command = Held<QNDeviceCommandRef>::Adopt(command);
        payloads.push_back(PayloadOf(post));
    }
    self.tell("sending");
    for (auto next = Clock::now(); !self.stopRequested();) {
        for (int i = 0; i < connections; ++i)
            clients[i]->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand, payloads[i]);
        for (next += period; Clock::now() < next && !self.stopRequested();) {
            for (auto& client : clients)
                Drain(*client);
            ::poll(nullptr, 0, 1);
        }
    }
    return 0;
}

// A slow reader's own commands, one a second: how long after it sent each the answer came
// back (-1: it never did) while `reader` reads at `link` bytes a second.
std::vector<double> OwnAnswersBack(RawClient& slow, PostCounter& reader, const std::string& identifier,
                                   const std::string& path, int commands, double most, std::size_t link)
{
    const auto start = Clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    const auto ticket = [](std::size_t i) { return "own-" + std::to_string(100 + i); };
    std::vector<double> sentAt;
    std::vector<double> backAfter;
    reader.readUntil(
        [&] {
            const double now = seconds();
            for (std::size_t i = 0; i < sentAt.size(); ++i)
                if (backAfter[i] < 0 && reader.sawWithin(ticket(i)))
                    backAfter[i] = now - sentAt[i];
            if (sentAt.size() < std::size_t(commands) && now >= double(sentAt.size())) {
                slow.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                CommandPost(identifier, ticket(sentAt.size()), "Ping", path));
                sentAt.push_back(now);
                backAfter.push_back(-1);
            }
            return sentAt.size() == std::size_t(commands) &&
                   std::none_of(backAfter.begin(), backAfter.end(), [](double after) { return after < 0; });
        },
        most, link);
    return backAfter;
}

std::string Times(const std::vector<double>& backAfter)
{
    std::string times;
    for (double after : backAfter)
        times += " " + (after < 0 ? std::string("never") : std::to_string(after));
    return times;
}

// The pace of a program on a slow link, as measured in the field.
constexpr std::size_t kSlowLink = 200000;

class UserIsolationTest : public ServiceFixture
{
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "a second local user's process needs root to change to uid " << kOtherUser;
        // Freed memory goes straight back to the system, also in a sanitizer build: the peak
        // is the hub's, not the sanitizer's quarantine.
        startService({"ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0"});
        mPath = attach("ColorTinto", "ISO1");
        // The first command starts the plug-in.
        std::optional<CommandAnswer> first = send(kDevice, mPath, "Ping", {});
        ASSERT_TRUE(first && first->code == 0) << (first ? first->message : "unanswered");
    }

    // Sends `command` as this user (A) and waits for its answer.
    QNDeviceCommandResponseRef ask(QNDeviceCommandRef command, double seconds = 30)
    {
        return QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, seconds);
    }

    std::string mPath;
};

// Every client sees each command's receipt relayed. User B answers a command of user A's with
// a command of its own for a made-up path that carries A's receipt: nobody answers it (an
// answer would reach A as the answer to its own command), and A's command is answered by its
// instrument.
TEST_F(UserIsolationTest, AnotherUsersCommandWithAVictimsReceiptDrawsNoAnswer)
{
    const std::string victimIdentifier = std::to_string(getpid()) + "-victim";
    std::unique_ptr<RawClient> victim = Connect(mPort, victimIdentifier);
    ASSERT_TRUE(victim);
    const int port = mPort;
    OtherUser b([port, victimIdentifier](OtherUser& self) {
        const std::string identifier = std::to_string(getpid()) + "-forger";
        std::unique_ptr<RawClient> client = Connect(port, identifier);
        if (!client)
            return 3;
        client->sendPacket(
            3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
            CommandPost(victimIdentifier, "a-1", "Ping", "usb:/made-up-1", nullptr, identifier));
        self.tell("sent");
        // Still connected while A's command is answered: a sender that left is answered by nobody.
        while (!self.stopRequested())
            client->receive(0.05);
        return 0;
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(60), "sent");
    // B's command came to A through the hub: the daemon had it before A's own.
    for (;;) {
        std::unique_ptr<Protocol> packet = victim->receive(kEventSeconds);
        ASSERT_TRUE(packet) << "B's command was not relayed";
        if (packet->GetNotification() == P::kProtocolNotificationCommand &&
            Payload(*packet).find("usb:/made-up-1") != std::string::npos)
            break;
    }
    victim->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                       CommandPost(victimIdentifier, "a-1", "Ping", mPath));
    const std::string answer = NextAnswer(*victim, kEventSeconds);
    EXPECT_EQ(answer.rfind("a-1 0 ", 0), 0u) << answer << "\n" << qnddLog();
    EXPECT_TRUE(waitForLog("with the receipt of " + victimIdentifier)) << qnddLog();
    EXPECT_EQ(b.wait(kEventSeconds), 0);
}

// User B connects, acknowledges as an ordinary client and reads everything the hub sends it
// while user A measures, downloads 500,000 bytes and uploads 300,000: none of A's values or
// bytes reach B. B still sees A's commands without data (what watching shows) and the answer
// to its own upload (its own work).
TEST_F(UserIsolationTest, AnotherUsersProcessNeverReceivesMeasurementsOrData)
{
    const int port = mPort;
    const std::string path = mPath;
    OtherUser b([port, path](OtherUser& self) {
        const std::string identifier = std::to_string(getpid()) + "-userb";
        std::unique_ptr<RawClient> client = Connect(port, identifier);
        if (!client)
            return 3;
        std::vector<std::uint8_t> upload(100000, 'b');
        client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                           CommandPost(identifier, "b-1", "Upload", path, &upload));
        int ownAnswers = 0, commands = 0, leaks = 0, readySent = 0;
        bool done = false;
        for (auto last = Clock::now(); !done && Clock::now() - last < std::chrono::seconds(120);) {
            std::unique_ptr<Protocol> packet = client->receive(0.2);
            if (!packet)
                continue;
            last = Clock::now();
            const std::string payload = Payload(*packet);
            for (const std::string& marker : kPrivateMarkers)
                if (payload.find(marker) != std::string::npos) {
                    ++leaks;
                    self.tell("leak " + marker + " in a post of kind " +
                              std::to_string(packet->GetNotification()));
                }
            done = payload == "user A is done";
            // A's commands without data travel to everyone, as watching needs.
            commands += packet->GetNotification() == P::kProtocolNotificationCommand &&
                                payload.find("Measure") != std::string::npos
                            ? 1
                            : 0;
            if (packet->GetNotification() == P::kProtocolNotificationResponse) {
                auto summary = QuenraDevice::PeekPost(packet->GetNotification(), packet->GetData(),
                                                      packet->GetDataLength(), nullptr);
                if (summary && summary->receiptProcessIdentifier == identifier &&
                    summary->receiptTicket == "b-1") {
                    ++ownAnswers;
                    if (readySent++ == 0)
                        self.tell("ready");
                }
            }
        }
        self.tell("own " + std::to_string(ownAnswers) + " commands " + std::to_string(commands) + " leaks " +
                  std::to_string(leaks) + (done ? " done" : " cut short"));
        return 0;
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(60), "ready") << "user B's own upload was not answered to it";

    QNDeviceCommandRef measure = CreateCommand(kDevice, "Measure", {}, mPath);
    QNDeviceCommandResponseRef measured = ask(measure);
    ASSERT_TRUE(measured);
    QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(measured);
    EXPECT_EQ(set ? QNMeasurementSetGetCount(set) : 0, 1);
    QNRelease(measured);
    QNRelease(measure);

    QNDeviceCommandRef download = CreateCommand(kDevice, "Download", {{"Bytes", "500000"}}, mPath);
    QNDeviceCommandResponseRef downloaded = ask(download);
    ASSERT_TRUE(downloaded);
    QNDataRef data = QNDeviceCommandResponseGetData(downloaded);
    EXPECT_EQ(data ? QNDataGetLength(data) : 0, 500000);
    QNRelease(downloaded);
    QNRelease(download);

    std::string uploadText;
    while (uploadText.size() < 300000)
        uploadText += "UPLOADED-BY-USER-A";
    const std::vector<std::uint8_t> uploadBytes(uploadText.begin(), uploadText.end());
    QNDeviceCommandRef upload = CreateCommand(kDevice, "Upload", {}, mPath, &uploadBytes);
    QNDeviceCommandResponseRef uploaded = ask(upload);
    ASSERT_TRUE(uploaded);
    EXPECT_EQ(QNDeviceCommandResponseGetCode(uploaded), 0);
    QNRelease(uploaded);
    QNRelease(upload);

    // Relayed in order after every answer A had: what B gets before it, it got of A's work.
    {
        RawClient marker(mPort);
        marker.sendAck(1, std::to_string(getpid()) + "-marker", "marker");
        marker.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "user A is done");
        ASSERT_TRUE(marker.receive(30));
    }
    std::string report;
    for (std::string line = b.readLine(60); !line.empty(); line = b.readLine(5)) {
        report = line;
        EXPECT_EQ(line.rfind("leak", 0), std::string::npos) << line;
    }
    EXPECT_EQ(b.wait(30), 0);
    std::istringstream fields(report);
    std::string word, end;
    int own = -1, commands = -1, leaks = -1;
    fields >> word >> own >> word >> commands >> word >> leaks >> end;
    EXPECT_EQ(end, "done") << report;
    EXPECT_EQ(leaks, 0) << report;
    EXPECT_EQ(own, 1) << report;
    EXPECT_EQ(commands, 1) << "user B did not see A's Measure command: " << report;
}

// One user's flood, built as loops in that user's process.
enum class Flood
{
    Commands, // 200 connections, each within its own command rate
    Memory,   // 48 connections that never read, one posting 64 KB messages as fast as it can
    Churn,    // connections opened and closed as fast as four threads can
};

int CommandFlood(OtherUser& self, int port, const std::string& path)
{
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::string> posts;
    for (int i = 0; i < 200; ++i) {
        const std::string identifier = std::to_string(getpid()) + "-flood" + std::to_string(i);
        clients.push_back(std::make_unique<RawClient>(port));
        clients.back()->sendAck(1, identifier, "flood");
        posts.push_back(CommandPost(identifier, "f", "GetCommands", path));
    }
    self.tell("flooding");
    long sent = 0;
    while (!self.stopRequested()) {
        // 45 a second from each connection, under its own limit of 50.
        const auto second = Clock::now();
        for (int round = 0; round < 45 && !self.stopRequested(); ++round) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                clients[i]->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand, posts[i]);
                Drain(*clients[i]);
                ++sent;
            }
        }
        std::this_thread::sleep_until(second + std::chrono::seconds(1));
    }
    self.tell("sent " + std::to_string(sent));
    return 0;
}

int MemoryFlood(OtherUser& self, int port)
{
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 48; ++i) {
        idle.push_back(std::make_unique<RawClient>(port));
        idle.back()->sendAck(1, std::to_string(getpid()) + "-idle" + std::to_string(i), "idle");
    }
    RawClient poster(port);
    poster.sendAck(1, std::to_string(getpid()) + "-poster", "poster");
    const std::string body(64 * 1024, 'm');
    self.tell("flooding");
    long sent = 0;
    while (!self.stopRequested()) {
        poster.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, body);
        Drain(poster);
        ++sent;
    }
    self.tell("sent " + std::to_string(sent));
    return 0;
}

int ChurnFlood(OtherUser& self, int port)
{
    long churned = 0;
    {
        ConnectionChurn churn(port);
        self.tell("flooding");
        while (!self.stopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        churned = churn.churned();
    }
    self.tell("sent " + std::to_string(churned));
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif
#else
constexpr bool kSanitizedBuild = false;
#endif

class UserFloodTest : public UserIsolationTest, public ::testing::WithParamInterface<Flood>
{
};

// During each of user B's floods user A's commands are all answered, as usual, and
// the daemon stays under 300 MB; during churn A's new connections are still served.
TEST_P(UserFloodTest, LeavesAnotherUserAnswered)
{
    const Flood flood = GetParam();
    const int port = mPort;
    const std::string path = mPath;
    OtherUser b([flood, port, path](OtherUser& self) {
        switch (flood) {
        case Flood::Commands:
            return CommandFlood(self, port, path);
        case Flood::Memory:
            return MemoryFlood(self, port);
        case Flood::Churn:
            return ChurnFlood(self, port);
        }
        return 4;
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(120), "flooding");

    // A's round trips while the flood runs: sequential, a few a second. An answer is waited
    // for long enough that only a starved command goes unanswered: at the flood's start the
    // hub takes in B's 200 new connections and its first burst, which a sanitizer build on a
    // loaded machine takes seconds for, and A's first round trip with it. The flood lasts 10 s
    // and until A has had a few round trips answered: on a loaded machine the first alone can
    // take longer than 10 s, and the middle one must be one of the flood's, not its start's.
    constexpr double kAnswerSeconds = 60;
    constexpr std::size_t kLeastTrips = 5;
    std::vector<double> trips;
    int unanswered = 0;
    std::string lastMiss; // how the last command that was not answered with 0 ended
    int newConnections = 0, newConnectionsServed = 0;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end || (trips.size() < kLeastTrips && unanswered == 0)) {
        const auto start = Clock::now();
        std::optional<CommandAnswer> answer = send(kDevice, mPath, "Ping", {}, kAnswerSeconds);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        if (!answer || answer->code != 0) {
            ++unanswered;
            lastMiss = answer ? "answered " + std::to_string(answer->code) + " (" + answer->message + ")"
                              : "no answer within " + std::to_string(seconds) + " s";
        } else
            trips.push_back(seconds);
        if (flood == Flood::Churn && trips.size() % 10 == 5) {
            // A connects anew in the middle of the churn, and is served.
            ++newConnections;
            newConnectionsServed +=
                Connect(mPort, std::to_string(getpid()) + "-new" + std::to_string(newConnections)) ? 1 : 0;
        }
        runUntil(0.05, [] { return false; });
    }
    const std::size_t peak = PeakResidentBytes(mQndd->pid());
    b.stop();
    const std::string sent = b.readLine(60);
    EXPECT_EQ(b.wait(60), 0);

    ASSERT_FALSE(trips.empty()) << unanswered << " unanswered, the last: " << lastMiss << "; user B " << sent
                                << "\n"
                                << TailOf(qnddLog(), 4000);
    const double first = trips.front();
    std::sort(trips.begin(), trips.end());
    const double p99 = trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
    const char* names[] = {"command flood", "memory flood", "connection churn"};
    std::cout << "[figures] " << names[int(flood)] << ": user A " << trips.size() << " round trips, p50 "
              << trips[trips.size() / 2] * 1000 << " ms, p99 " << p99 * 1000 << " ms, max "
              << trips.back() * 1000 << " ms, the first " << first * 1000 << " ms; " << newConnectionsServed
              << "/" << newConnections << " new connections served; qndd peak " << peak / kMiB
              << " MiB; user B " << sent << std::endl;
    EXPECT_EQ(unanswered, 0) << "the last: " << lastMiss;
    EXPECT_EQ(newConnectionsServed, newConnections);
    // Every command answered is the assertion; the time of the slowest (the first, as a rule)
    // is a figure, not a bound a shared, loaded machine can be held to: the middle one shows
    // whether A is served as usual. A sanitizer build's hub is many times slower than the
    // product's, so there the middle one is only a figure too; scripts/test runs these floods
    // in the optimised build as well, where it is held to 2 s.
    if (!kSanitizedBuild) {
        EXPECT_LE(trips[trips.size() / 2], 2.0) << "user A's middle round trip took longer than 2 s";
    }
    EXPECT_LT(peak, 300 * kMiB);
}

// A program on a slow link asks for a 6 MB download while another user posts 8 MiB messages
// at 1.8 a second, within its byte share. It reads 1 MiB a second (a link of the field read
// about 200 KB/s: faster here to keep the run short, and still far below what the other user
// posts, so that the old hub dropped it at its queue limit within seconds). Its answer comes
// whole, its connection stays, and the hub tells it that it missed the other user's messages.
// A long test: tens of seconds.
TEST_F(UserIsolationTest, ASlowReaderGetsItsDownloadBesideAnotherUsersLargeMessagesAndIsToldWhatItMissed)
{
    constexpr std::size_t kDownload = 6000000;
    const int port = mPort;
    // 1.8 a second.
    OtherUser b([port](OtherUser& self) {
        return PostLargeMessages(self, port, 8 * kMiB, std::chrono::milliseconds(555));
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(60), "posting");

    RawClient slow(mPort);
    const std::string identifier = std::to_string(getpid()) + "-slow";
    PostCounter reader(slow.fd());
    ASSERT_TRUE(JoinSlow(slow, reader, identifier));

    SendDownload(slow, identifier, "slow-1", mPath, kDownload);
    const auto answered = [&] { return AnsweredDownload(reader, kDownload); };
    EXPECT_TRUE(reader.readUntil(answered, 90, kMiB))
        << (reader.closed ? "the hub dropped the slow reader" : "no answer within 90 s") << " after "
        << reader.largePosts << " large posts";
    EXPECT_TRUE(reader.readUntil([&] { return reader.sawWithin("posts of other users"); }, 30, kMiB))
        << "the slow reader was not told what it missed";
    EXPECT_FALSE(reader.closed);
    b.stop();
    EXPECT_EQ(b.wait(kEventSeconds), 0);
}

// A program on a slow link posts a small message to itself every second while another user
// posts 64 MiB messages every 4.5 s, within its share. Each of its own messages comes back
// within a few seconds: another user's post it could not read soon is not begun for it, and
// its own posts never wait behind one that has not begun.
TEST_F(UserIsolationTest, ASlowReadersOwnPostsComeBackSoonBesideAnotherUsersLargeMessages)
{
    constexpr int kOwnPosts = 15;
    constexpr double kSoon = 5.0;
    RawClient slow(mPort);
    PostCounter reader(slow.fd());
    ASSERT_TRUE(JoinSlow(slow, reader, std::to_string(getpid()) + "-slow"));

    const int port = mPort;
    OtherUser b([port](OtherUser& self) {
        return PostLargeMessages(self, port, 64 * kMiB, std::chrono::milliseconds(4500));
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(60), "posting");

    const auto start = Clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::vector<double> sentAt;
    std::vector<double> backAfter;
    const bool allBack = reader.readUntil(
        [&] {
            const double now = seconds();
            for (std::size_t i = 0; i < sentAt.size(); ++i)
                if (backAfter[i] < 0 && reader.saw("own " + std::to_string(i)))
                    backAfter[i] = now - sentAt[i];
            if (sentAt.size() < kOwnPosts && now >= double(sentAt.size())) {
                slow.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                                "own " + std::to_string(sentAt.size()));
                sentAt.push_back(now);
                backAfter.push_back(-1);
            }
            return sentAt.size() == kOwnPosts &&
                   std::none_of(backAfter.begin(), backAfter.end(), [](double after) { return after < 0; });
        },
        kOwnPosts + 3 * kSoon, kSlowLink);
    std::string times;
    for (double after : backAfter)
        times += " " + (after < 0 ? std::string("never") : std::to_string(after));
    EXPECT_TRUE(allBack) << (reader.closed ? "dropped;" : "") << " own posts back after (s):" << times;
    for (double after : backAfter)
        EXPECT_LE(after, kSoon) << "own posts back after (s):" << times;
    EXPECT_FALSE(reader.closed);
    b.stop();
    EXPECT_EQ(b.wait(kEventSeconds), 0);
}

// The same slow link asks for a 6 MB download alone, then beside another user's 8 MiB messages
// at 1.8 a second: the second comes within 1.5 times the first's time. A long test: about a
// minute at the field's pace.
TEST_F(UserIsolationTest, ASlowReadersDownloadBesideAnotherUsersLargeMessagesTakesAboutWhatItTakesAlone)
{
    constexpr std::size_t kDownload = 6000000;
    RawClient slow(mPort);
    const std::string identifier = std::to_string(getpid()) + "-slow";
    PostCounter reader(slow.fd());
    ASSERT_TRUE(JoinSlow(slow, reader, identifier));
    const auto timeDownload = [&](const std::string& ticket, double most) {
        reader.largeLengths.clear();
        const auto start = Clock::now();
        SendDownload(slow, identifier, ticket, mPath, kDownload);
        if (!reader.readUntil([&] { return AnsweredDownload(reader, kDownload); }, most, kSlowLink))
            return most;
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double alone = timeDownload("alone", 300);
    ASSERT_LT(alone, 300) << "the download alone was not answered";

    const int port = mPort;
    OtherUser b([port](OtherUser& self) {
        return PostLargeMessages(self, port, 8 * kMiB, std::chrono::milliseconds(555));
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(60), "posting");
    // Asked once the other user's first message was relayed: a hub that queued it whole for
    // this reader holds the answer behind it.
    ASSERT_EQ(b.readLine(60), "posted");
    const double beside = timeDownload("beside", 3 * alone);
    EXPECT_LE(beside, 1.5 * alone) << "alone " << alone << " s, beside another user's messages " << beside
                                   << " s" << (reader.closed ? " (dropped)" : "");
    b.stop();
    EXPECT_EQ(b.wait(kEventSeconds), 0);
}

// Two programs of this user read another user's messages: one keeps up, one is on a slow link.
// A message of 1.5 MiB reaches both (it fills what the kernel holds for each, so the hub sees how
// fast each makes room), then one of 8 MiB, which the slow one could not read within seconds:
// the one that keeps up receives it whole, the slow one is left without it and is told so once
// it has caught up. A long test: about ten seconds at the slow link's pace.
TEST_F(UserIsolationTest, AReaderThatKeepsUpGetsAnotherUsersLargeMessageASlowOneIsToldItMissedIt)
{
    constexpr std::size_t kFirst = 3 * kMiB / 2;
    constexpr std::size_t kLarge = 8 * kMiB;
    RawClient fast(mPort);
    PostCounter fastReader(fast.fd());
    ASSERT_TRUE(JoinSlow(fast, fastReader, std::to_string(getpid()) + "-fast"));
    RawClient slow(mPort);
    PostCounter slowReader(slow.fd());
    ASSERT_TRUE(JoinSlow(slow, slowReader, std::to_string(getpid()) + "-slow"));

    const int port = mPort;
    OtherUser b([port](OtherUser& self) {
        std::unique_ptr<RawClient> client = Connect(port, std::to_string(getpid()) + "-poster");
        if (!client)
            return 3;
        // Each message and then a small one behind it, each read back: the hub has relayed them.
        const auto post = [&](std::size_t bytes, const std::string& behind) {
            client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                               std::string(bytes, 'M'));
            client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, behind);
            for (std::unique_ptr<Protocol> own; !own || Payload(*own) != behind;)
                if (!(own = client->receive(kEventSeconds)))
                    return false;
            return true;
        };
        if (!post(kFirst, "after first"))
            return 4;
        self.tell("first");
        if (self.readLine(2 * kEventSeconds) != "go" || !post(kLarge, "after large"))
            return 5;
        self.tell("large");
        while (!self.stopRequested())
            ::poll(nullptr, 0, 10);
        return 0;
    });
    ASSERT_TRUE(b.started());
    // Each program reads all along, the slow one at its link's pace, until it is told what it
    // missed; the one that keeps up until the small message behind the large one.
    // The pace it showed on the first message (from its first byte to its last, as it read
    // them) says whether it kept up: a machine busy enough may slow it below what the large one
    // needs, and then the hub rightly leaves that out and tells it.
    std::atomic<bool> firstRead{false};
    std::atomic<bool> fastDone{false};
    std::optional<Clock::time_point> firstByte;
    std::optional<Clock::time_point> firstWhole;
    std::thread fastThread([&] {
        fastDone = fastReader.readUntil(
            [&] {
                const auto now = Clock::now();
                if (!firstByte && (fastReader.intoLarge > 0 || fastReader.largePosts > 0))
                    firstByte = now;
                if (!firstWhole && fastReader.largePosts > 0)
                    firstWhole = now;
                firstRead = fastReader.saw("after first");
                return fastReader.saw("after large") || fastReader.sawWithin("posts of other users");
            },
            120);
        firstRead = true;
    });
    std::atomic<bool> told{false};
    std::thread slowThread([&] {
        told = slowReader.readUntil([&] { return slowReader.sawWithin("posts of other users"); }, 120,
                                    kSlowLink);
    });
    EXPECT_EQ(b.readLine(2 * kEventSeconds), "first");
    const auto waitedFor = Clock::now();
    while (!firstRead && Clock::now() - waitedFor < std::chrono::duration<double>(kEventSeconds))
        ::poll(nullptr, 0, 10);
    b.tell("go");
    EXPECT_EQ(b.readLine(2 * kEventSeconds), "large");
    fastThread.join();
    slowThread.join();
    // What the hub sent it came in order: the large message, if it was sent, before the small one.
    EXPECT_TRUE(fastDone) << "the reader that keeps up got neither the small message behind the large one "
                             "nor word of what it missed";
    EXPECT_TRUE(AnsweredDownload(fastReader, kFirst));
    const double shown =
        firstByte && firstWhole
            ? double(kFirst) / std::max(1e-3, std::chrono::duration<double>(*firstWhole - *firstByte).count())
            : 0;
    // Twice what reading the large one within the hub's 4 s takes.
    const bool keptUp = shown >= 2.0 * double(kLarge) / 4.0;
    const bool gotLarge = std::any_of(fastReader.largeLengths.begin(), fastReader.largeLengths.end(),
                                      [](std::size_t length) { return length >= kLarge; });
    EXPECT_TRUE(gotLarge || (!keptUp && fastReader.sawWithin("posts of other users")))
        << "the reader that keeps up (" << shown / kMiB
        << " MiB/s on the first message) did not receive the other user's " << kLarge << "-byte message";
    EXPECT_TRUE(told) << (slowReader.closed ? "the hub dropped the slow reader"
                                            : "the slow reader was not told");
    EXPECT_TRUE(std::none_of(slowReader.largeLengths.begin(), slowReader.largeLengths.end(),
                             [](std::size_t length) { return length >= kLarge; }))
        << "the slow reader was sent a message it could not read within seconds";
    EXPECT_FALSE(slowReader.closed);
    b.stop();
    EXPECT_EQ(b.wait(kEventSeconds), 0);
}

// Another user's command that others may not read whole (bulky arguments, or data) reaches
// this user's watching connection as its stand-in: a small command post with its name,
// instrument and receipt, and nothing of what it carries. A connection that acknowledges only
// after the commands went by gets the same: what the hub kept for it is the stand-in.
TEST_F(UserIsolationTest, AnotherUsersBulkyOrDataCommandReachesOthersAsItsStandIn)
{
    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "acknowledged after the commands" : "acknowledged first");
        const int port = mPort;
        OtherUser b([port](OtherUser& self) {
            using namespace QuenraDevice;
            const std::string identifier = std::to_string(getpid()) + "-bulky";
            std::unique_ptr<RawClient> client = Connect(port, identifier);
            if (!client)
                return 3;
            self.tell(identifier);
            if (self.readLine(kEventSeconds) != "go")
                return 4;
            Post bulky;
            bulky.kind = kPostCommand;
            bulky.sender = identifier;
            bulky.command = Held<QNDeviceCommandRef>::Adopt(CreateCommand(
                kDevice, "Bulky", {{"Bulk", std::string(256 * 1024, 'B')}}, "usb:/made-up-bulk"));
            ReceiptObject& receipt = *ObjectCast<CommandObject>(bulky.command.get())->receipt;
            receipt.processIdentifier = identifier;
            receipt.ticket = "bulky-1";
            client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand, PayloadOf(bulky));
            const std::vector<std::uint8_t> upload(20000, 'b'); // small enough to be kept whole
            client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                               CommandPost(identifier, "data-1", "Upload", "usb:/made-up-bulk", &upload));
            // Both answered: the hub has relayed both to everyone it relays them to.
            int answers = 0;
            for (std::unique_ptr<Protocol> packet; answers < 2 && (packet = client->receive(kEventSeconds));)
                answers += packet->GetNotification() == P::kProtocolNotificationResponse ? 1 : 0;
            self.tell(answers == 2 ? "answered" : "unanswered");
            while (!self.stopRequested()) {
                Drain(*client);
                ::poll(nullptr, 0, 10);
            }
            return 0;
        });
        ASSERT_TRUE(b.started());
        const std::string sender = b.readLine(kEventSeconds);
        ASSERT_FALSE(sender.empty());
        const std::string watcherId = std::to_string(getpid()) + "-watcher";
        std::unique_ptr<RawClient> watcher =
            late ? std::make_unique<RawClient>(mPort) : Connect(mPort, watcherId);
        ASSERT_TRUE(watcher);
        b.tell("go");
        if (late) {
            ASSERT_EQ(b.readLine(kEventSeconds), "answered");
            watcher->sendAck(1, watcherId, "watcher");
        }
        struct Seen
        {
            std::string name;
            std::size_t length = 0;
            bool carries = true;
        };
        std::map<std::string, Seen> seen; // by ticket
        for (std::unique_ptr<Protocol> packet;
             seen.size() < 2 && (packet = watcher->receive(kEventSeconds));) {
            if (packet->GetNotification() != P::kProtocolNotificationCommand)
                continue;
            std::string problem;
            const std::optional<QuenraDevice::Post> post = QuenraDevice::DecodePost(
                packet->GetNotification(), packet->GetData(), packet->GetDataLength(), &problem);
            ASSERT_TRUE(post) << problem;
            const auto* command = QuenraDevice::ObjectCast<QuenraDevice::CommandObject>(post->command.get());
            ASSERT_TRUE(command);
            if (command->receipt->processIdentifier != sender)
                continue;
            EXPECT_EQ(QuenraDevice::StringText(command->devicePath.get()), "usb:/made-up-bulk");
            seen[command->receipt->ticket.value_or("")] = {
                QuenraDevice::StringText(command->name.get()), packet->GetDataLength(),
                QNDictionaryGetCount(command->arguments.get()) != 0 || command->data};
        }
        const std::pair<const char*, const char*> expected[] = {{"bulky-1", "Bulky"}, {"data-1", "Upload"}};
        for (const auto& [ticket, name] : expected) {
            ASSERT_EQ(seen.count(ticket), 1u) << "no stand-in of the other user's " << name << " command";
            EXPECT_EQ(seen[ticket].name, name);
            EXPECT_FALSE(seen[ticket].carries) << name << ": the stand-in carries arguments or data";
            EXPECT_LT(seen[ticket].length, 1024u) << name;
        }
        b.stop();
        EXPECT_EQ(b.wait(kEventSeconds), 0);
    }
}

// Another user floods everyone, within every share: 1 MiB commands (their bulk under an
// argument) for a made-up path, 12 a second; or "poll", 90 a second, each of which makes every
// instrument post its status again. A reader on a slow link stays connected and the answer to
// each of its own commands comes back soon: such a command goes only where one carrying data
// goes, a status it already has is not sent it again, and what others send waits behind its
// own answers or is left out for it.
TEST_F(UserIsolationTest, AnotherUsersCommandsAndPollsLeaveASlowReadersAnswersComingBack)
{
    struct Row
    {
        const char* what;
        const char* command;
        std::size_t argument;
        int connections;  // a connection's own command rate stops at 50 a second
        double perSecond; // on each connection
        std::size_t link; // the reader's pace
        double soon;      // each answer back within
    };
    const Row rows[] = {
        {"1 MiB commands", "Bulk", kMiB, 1, 12, 1000000, 5.0},
        {"polls", "poll", 0, 2, 45, 100000, 2.0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        constexpr int kOwnCommands = 12;
        RawClient slow(mPort);
        const std::string identifier = std::to_string(getpid()) + "-slow";
        PostCounter reader(slow.fd());
        ASSERT_TRUE(JoinSlow(slow, reader, identifier));
        const int port = mPort;
        const std::string argument(row.argument, 'b');
        const auto period = std::chrono::microseconds(static_cast<long>(1e6 / row.perSecond));
        OtherUser b([&, port](OtherUser& self) {
            return SendCommands(self, port, row.command, argument, row.connections, period);
        });
        ASSERT_TRUE(b.started());
        ASSERT_EQ(b.readLine(60), "sending");
        const std::vector<double> backAfter = OwnAnswersBack(slow, reader, identifier, mPath, kOwnCommands,
                                                             kOwnCommands + 4 * row.soon, row.link);
        EXPECT_FALSE(reader.closed) << "dropped; answers back after (s):" << Times(backAfter) << "\n"
                                    << qnddLog();
        for (double after : backAfter) {
            EXPECT_GE(after, 0) << "answers back after (s):" << Times(backAfter);
            EXPECT_LE(after, row.soon) << "answers back after (s):" << Times(backAfter);
        }
        b.stop();
        EXPECT_EQ(b.wait(kEventSeconds), 0);
    }
}

// Two connections of one user: the answer to the first's command reaches the first alone.
TEST_F(UserIsolationTest, AnAnswerReachesOnlyTheConnectionThatAsked)
{
    const std::string askerIdentifier = std::to_string(getpid()) + "-asker";
    std::unique_ptr<RawClient> asker = Connect(mPort, askerIdentifier);
    std::unique_ptr<RawClient> other = Connect(mPort, std::to_string(getpid()) + "-other");
    ASSERT_TRUE(asker && other);
    asker->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                      CommandPost(askerIdentifier, "asked-1", "Ping", mPath));
    const std::string answer = NextAnswer(*asker, kEventSeconds);
    ASSERT_EQ(answer.rfind("asked-1 0 ", 0), 0u) << answer << "\n" << qnddLog();
    // Anything the hub queued for the other connection with that answer comes before this.
    other->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "marker");
    std::vector<std::string> answers;
    for (;;) {
        std::unique_ptr<Protocol> packet = other->receive(kEventSeconds);
        ASSERT_TRUE(packet) << "the marker did not come back";
        if (Payload(*packet) == "marker")
            break;
        if (packet->GetNotification() == P::kProtocolNotificationResponse &&
            Payload(*packet).find("asked-1") != std::string::npos)
            answers.push_back(Payload(*packet));
    }
    EXPECT_TRUE(answers.empty()) << "the other connection of the asker's user received " << answers.size()
                                 << " answer(s) to the asker's command";
}

std::string FloodName(const ::testing::TestParamInfo<Flood>& info)
{
    static const char* const kNames[] = {"Commands", "Memory", "Churn"};
    return kNames[int(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Floods, UserFloodTest,
                         ::testing::Values(Flood::Commands, Flood::Memory, Flood::Churn), FloodName);

} // namespace
