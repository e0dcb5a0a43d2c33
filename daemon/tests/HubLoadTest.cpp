// The hub under load, through the real daemon: a client that stops reading is dropped at
// its queue limit while the others get every post, another user's readers that keep reading
// are never dropped for one user's large posts, memory goes back after a burst, and
// connections beyond the limit are closed at once.

#include "DaemonMemory.h"
#include "HubFixture.h"
#include "OtherUser.h"
#include "PostCounter.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "RawPosts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using P = Protocol;
constexpr std::size_t kMiB = 1024 * 1024;

// True when the hub closed the connection within `seconds` (whatever it sent before is read
// and dropped).
bool ClosedByHub(RawClient& client, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::uint8_t> chunk(1 << 16);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const ssize_t n = ::recv(client.fd(), chunk.data(), chunk.size(), 0);
        if (n <= 0)
            return true;
    }
    return false;
}

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class HubLoadTest : public ::testing::Test
{
protected:
    void start(std::vector<std::string> environment, rlim_t descriptorLimit = 0)
    {
        // Freed memory goes straight back to the system, also in a sanitizer build.
        environment.push_back("ASAN_OPTIONS=quarantine_size_mb=0:detect_leaks=0");
        mPort = FreeLoopbackPort();
        mDaemon = std::make_unique<QnddProcess>(QNDD_PATH, mPort, environment, descriptorLimit);
        ASSERT_TRUE(mDaemon->waitUntilListening(mPort)) << mDaemon->log();
    }
    void TearDown() override
    {
        if (HasFailure() && mDaemon)
            std::cerr << "qndd log:\n" << mDaemon->log().substr(0, 20000) << "\n";
    }
    // A post from `client`; every client, the sender included, gets a copy.
    static void Post(RawClient& client, const std::string& payload)
    {
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, payload);
    }
    // Acknowledges `client` and waits for its own copy of a post sent after: the hub has
    // accepted it and read its acknowledgement, so from then on every post reaches it. A post
    // from another connection could otherwise be relayed before the hub accepted this one.
    static bool Join(RawClient& client, const std::string& id, const std::string& name)
    {
        client.sendAck(1, id, name);
        Post(client, "joined " + id);
        return Next(client, "joined " + id) != nullptr;
    }
    // The next post whose payload starts with `prefix`, skipping the daemon's own.
    static std::unique_ptr<Protocol> Next(RawClient& client, const std::string& prefix, double seconds = 30)
    {
        for (;;) {
            auto packet = client.receive(seconds);
            if (!packet)
                return nullptr;
            const auto* data = reinterpret_cast<const char*>(packet->GetData());
            if (packet->GetDataLength() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), data))
                return packet;
        }
    }

    int mPort = 0;
    std::unique_ptr<QnddProcess> mDaemon;
};

TEST_F(HubLoadTest, AClientThatStopsReadingIsDroppedAtItsLimit)
{
    constexpr std::size_t kLimit = 8 * kMiB;
    // One client's limit alone: the sender's user may post as fast as it likes here.
    start({"QND_CLIENT_QUEUE_LIMIT=" + std::to_string(kLimit), "QND_USER_POSTS_PER_SECOND=0",
           "QND_USER_POST_BYTES_PER_SECOND=0"});
    RawClient sender(mPort), reader(mPort), stuck(mPort);
    ASSERT_TRUE(Join(sender, "sender-id", "sender"));
    ASSERT_TRUE(Join(reader, "reader-id", "reader"));
    ASSERT_TRUE(Join(stuck, "stuck-id", "stuck"));
    Post(sender, "sync");
    ASSERT_TRUE(Next(reader, "sync"));
    ASSERT_TRUE(Next(sender, "sync"));
    const std::size_t idle = ResidentBytes(mDaemon->pid());

    // 96 MiB in all: far beyond the limit and what the kernel buffers for the stuck client.
    constexpr int kPosts = 1536;
    const std::string body(64 * 1024, 'x');
    std::size_t peak = idle;
    for (int i = 0; i < kPosts; ++i) {
        const std::string tag = "post " + std::to_string(i) + " ";
        Post(sender, tag + body);
        auto own = Next(sender, "post ");
        auto copy = Next(reader, "post ");
        ASSERT_TRUE(own && copy) << "post " << i << " did not arrive";
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(copy->GetData()), tag.size()), tag);
        if (i % 64 == 0)
            peak = std::max(peak, ResidentBytes(mDaemon->pid()));
    }
    peak = std::max(peak, ResidentBytes(mDaemon->pid()));
    EXPECT_TRUE(ClosedByHub(stuck, 30)) << "the client that never read is still connected";
    EXPECT_LT(peak, idle + kLimit + 32 * kMiB)
        << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    const std::string log = mDaemon->log();
    EXPECT_EQ(Count(log, "QND_CLIENT_QUEUE_LIMIT"), 1u) << "logged once, with its pid";
    EXPECT_NE(log.find("(pid " + std::to_string(getpid()) + ", stuck)"), std::string::npos);
    // The others stay served.
    Post(sender, "after");
    EXPECT_TRUE(Next(reader, "after"));
}

// One user posts 64 MiB messages at its full byte share while another user's three readers
// read: none is dropped (what would wait for them is the poster's pace, not their user's
// doing). A post they could not read within a few seconds at the pace they have shown (a
// reader never waited for counts as reading 1 MiB a second) is not begun for them: they are
// left out of the poster's posts rather than made to wait for them, and each is told what it
// missed; one that did begin the first (a pace shown fast enough) gets it whole.
TEST_F(HubLoadTest, AnotherUsersReadersStayConnectedBesideOneUsersLargePosts)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's readers need root to change user";
    constexpr std::size_t kPost = 64 * kMiB - 1024;
    constexpr std::size_t kPosts = 3;
    constexpr int kReaders = 3;
    // One such post a second is this user's whole share.
    start({"QND_USER_POST_BYTES_PER_SECOND=" + std::to_string(64 * kMiB)});
    const int port = mPort;
    OtherUser b([port](OtherUser& self) {
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<PostCounter> readers;
        for (int i = 0; i < kReaders; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            const std::string id = std::to_string(getpid()) + "-reader" + std::to_string(i);
            clients.back()->sendAck(1, id, "reader");
            Post(*clients.back(), "joined " + id);
            readers.emplace_back(clients.back()->fd());
            PostCounter& reader = readers.back();
            if (!reader.readUntil([&] { return reader.saw("joined " + id); })) {
                std::string seen;
                for (const std::string& text : reader.texts)
                    seen += " [" + text.substr(0, 40) + "]";
                self.tell("reader " + std::to_string(i) + (reader.closed ? " closed" : " unanswered") +
                          ", saw" + seen);
                return 3;
            }
        }
        self.tell("joined");
        // Each reader takes a little of the first post, or is told it was left out, and waits:
        // most of it is still to come when the others are relayed.
        for (PostCounter& reader : readers)
            if (!reader.readUntil(
                    [&] { return reader.intoLarge >= kMiB || reader.sawWithin("posts of other users"); }))
                break;
        self.tell("at 1");
        if (self.readLine(kEventSeconds) != "posted")
            return 4;
        std::string report = "read";
        for (PostCounter& reader : readers) {
            reader.readUntil([&] { return reader.sawWithin("posts of other users"); });
            report += std::string(reader.largePosts <= 1 ? " whole" : " more") +
                      (reader.sawWithin("posts of other users") ? " told" : "") +
                      (reader.closed ? " closed" : "");
        }
        self.tell(report);
        return 0;
    });
    ASSERT_TRUE(b.started());
    ASSERT_EQ(b.readLine(kEventSeconds), "joined");

    RawClient a(mPort);
    ASSERT_TRUE(Join(a, "a-id", "a"));
    PostCounter own(a.fd());
    const std::string body(kPost, 'L');
    for (std::size_t k = 1; k <= kPosts; ++k) {
        Post(a, body);
        // Its own copy back: the hub has taken the post and charged it.
        ASSERT_TRUE(own.readUntil([&] { return own.largePosts == k || own.notices != 0; }));
        ASSERT_EQ(own.notices, 0u) << "the poster was refused within its share";
        if (k == 1) {
            ASSERT_EQ(b.readLine(kEventSeconds), "at 1");
        }
        if (k < kPosts) // the share is whole again a second after the post was charged
            std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    }
    b.tell("posted");
    const std::string report = b.readLine(kEventSeconds);
    EXPECT_EQ(b.wait(kEventSeconds), 0);
    EXPECT_EQ(report, "read whole told whole told whole told")
        << "another user's readers were dropped, or not told what they missed";
    const std::string log = mDaemon->log();
    EXPECT_EQ(log.find("QND_USER_QUEUE_LIMIT"), std::string::npos);
    EXPECT_EQ(log.find("QND_CLIENT_QUEUE_LIMIT"), std::string::npos);
}

TEST_F(HubLoadTest, MemoryGoesBackOnceABurstIsRead)
{
    // A burst far beyond one user's share of bytes a second and of waiting bytes.
    start({"QND_USER_POST_BYTES_PER_SECOND=0", "QND_USER_QUEUE_LIMIT=0"});
    RawClient sender(mPort);
    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < 4; ++i)
        readers.push_back(std::make_unique<RawClient>(mPort));
    ASSERT_TRUE(Join(sender, "sender-id", "sender"));
    Post(sender, "sync");
    for (auto& reader : readers)
        ASSERT_TRUE(Next(*reader, "sync"));
    ASSERT_TRUE(Next(sender, "sync"));
    // The daemon's start-up is over (its own client is connected) before its idle figure.
    ASSERT_TRUE(mDaemon->waitForLog("[QNDeviceCenter] - connected to the hub")) << mDaemon->log();
    const std::size_t idle = ResidentBytes(mDaemon->pid());

    // The readers wait while 40 posts of 1 MiB pile up for each of them.
    constexpr int kPosts = 40;
    const std::string body(kMiB, 'y');
    for (int i = 0; i < kPosts; ++i) {
        Post(sender, "burst " + body);
        ASSERT_TRUE(Next(sender, "burst "));
    }
    const std::size_t peak = ResidentBytes(mDaemon->pid());
    for (auto& reader : readers)
        for (int i = 0; i < kPosts; ++i)
            ASSERT_TRUE(Next(*reader, "burst ")) << i;

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::size_t now = ResidentBytes(mDaemon->pid());
    while (now > idle + 16 * kMiB && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = ResidentBytes(mDaemon->pid());
    }
    EXPECT_LE(now, idle + 16 * kMiB) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB
                                     << " MiB, after " << now / kMiB << " MiB";
}

// Once a client that stopped reading is dropped, what was queued for it goes back to the
// system: the daemon is back near its idle size within seconds.
TEST_F(HubLoadTest, MemoryGoesBackOnceASlowReaderIsDropped)
{
    constexpr std::size_t kLimit = 32 * kMiB;
    start({"QND_CLIENT_QUEUE_LIMIT=" + std::to_string(kLimit), "QND_USER_POSTS_PER_SECOND=0",
           "QND_USER_POST_BYTES_PER_SECOND=0", "QND_USER_QUEUE_LIMIT=0"});
    RawClient sender(mPort), reader(mPort), stuck(mPort);
    ASSERT_TRUE(Join(sender, "sender-id", "sender"));
    ASSERT_TRUE(Join(reader, "reader-id", "reader"));
    ASSERT_TRUE(Join(stuck, "stuck-id", "stuck"));
    Post(sender, "sync");
    ASSERT_TRUE(Next(reader, "sync"));
    ASSERT_TRUE(Next(sender, "sync"));
    const std::size_t idle = ResidentBytes(mDaemon->pid());

    // 64 MiB in posts the allocator keeps among its small blocks: beyond the limit and what
    // the kernel buffers for the stuck client.
    const std::string body(64 * 1024, 'z');
    std::size_t peak = idle;
    for (int i = 0; i < 1024; ++i) {
        Post(sender, "post " + body);
        ASSERT_TRUE(Next(sender, "post ") && Next(reader, "post ")) << "post " << i << " did not arrive";
        peak = std::max(peak, ResidentBytes(mDaemon->pid()));
    }
    ASSERT_TRUE(ClosedByHub(stuck, 30)) << "the client that never read is still connected";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::size_t now = ResidentBytes(mDaemon->pid());
    while (now > 2 * idle && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = ResidentBytes(mDaemon->pid());
    }
    EXPECT_LE(now, 2 * idle) << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB, after "
                             << now / kMiB << " MiB";
}

// Headers that announce the largest packet, with nothing behind them, cost the daemon what
// arrived, not what they announced.
TEST_F(HubLoadTest, AnnouncedLengthsCostNothingBeforeTheirBytes)
{
    start({});
    RawClient probe(mPort);
    ASSERT_TRUE(Join(probe, "probe-id", "probe"));
    Post(probe, "sync");
    ASSERT_TRUE(Next(probe, "sync"));
    const std::size_t before = MemoryBytes(mDaemon->pid(), "VmSize:");

    constexpr int kAnnouncers = 16;
    std::vector<std::unique_ptr<RawClient>> announcers;
    for (int i = 0; i < kAnnouncers; ++i) {
        announcers.push_back(std::make_unique<RawClient>(mPort));
        std::vector<std::uint8_t> packet = RawClient::Packet(
            3, P::kProtocolTypePost, P::kProtocolNotificationMessage, std::string(1000, 'a'), 0);
        const std::uint32_t length = P::kMaxLength;
        for (int byte = 0; byte < 4; ++byte)
            packet[4 + byte] = static_cast<std::uint8_t>(length >> (24 - 8 * byte));
        announcers.back()->send(packet);
    }
    // Their bytes came before the probe's posts: the hub has read them once these are back.
    for (int i = 0; i < 3; ++i) {
        Post(probe, "after " + std::to_string(i));
        ASSERT_TRUE(Next(probe, "after " + std::to_string(i)));
    }
    const std::size_t after = MemoryBytes(mDaemon->pid(), "VmSize:");
    // Room for what the allocator reserves on its own; each announced packet alone is 64 MiB.
    EXPECT_LT(after, before + 256 * kMiB) << "address space grew by " << (after - before) / kMiB << " MiB";
}

TEST_F(HubLoadTest, ConnectionsBeyondTheLimitAreClosedAtOnce)
{
    // The daemon's own connection is one of the four.
    start({"QND_MAX_CLIENTS=4"});
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>(mPort));
        ASSERT_TRUE(Join(*clients.back(), "client-" + std::to_string(i), "client"));
    }
    for (int i = 0; i < 20; ++i) {
        RawClient extra(mPort);
        ASSERT_TRUE(extra.connected());
        EXPECT_TRUE(ClosedByHub(extra, 10)) << i;
    }
    // Served as before, and the refusals logged once, not once each.
    clients.front()->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "still");
    EXPECT_TRUE(Next(*clients.back(), "still"));
    EXPECT_LE(Count(mDaemon->log(), "connection refused"), 3u);
    EXPECT_GE(Count(mDaemon->log(), "connection refused"), 1u);
}

// One user cannot lock the others out: beyond QND_MAX_CLIENTS_PER_USER that user's new
// connections are closed at once, while another user's client is still served.
TEST_F(HubLoadTest, OneUserCannotTakeEveryConnection)
{
    start({"QND_MAX_CLIENTS_PER_USER=3"});
    std::vector<std::unique_ptr<RawClient>> mine;
    for (int i = 0; i < 3; ++i) {
        mine.push_back(std::make_unique<RawClient>(mPort));
        // Served (the daemon's own connection does not count).
        ASSERT_TRUE(Join(*mine.back(), "mine-" + std::to_string(i), "mine"));
    }
    RawClient extra(mPort);
    EXPECT_TRUE(ClosedByHub(extra, 10));
    EXPECT_TRUE(mDaemon->waitForLog("QND_MAX_CLIENTS_PER_USER")) << mDaemon->log();

    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's client needs root to change user";
    // Another user connects from a child process and posts; this user's client receives it.
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(2);
        RawClient client(mPort);
        client.sendAck(1, "other-user", "other");
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "from another user");
        _exit(client.receive(30) ? 0 : 3); // its own copy came back: it was served
    }
    EXPECT_TRUE(Next(*mine.back(), "from another user"));
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Connection churn (connect and close at once, from four threads) is counted against its
// user like held connections: another user is served throughout, every time it tries.
TEST_F(HubLoadTest, OneUsersConnectionChurnLeavesAnotherUserServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's client needs root to change user";
    start({"QND_MAX_CLIENTS=64", "QND_MAX_CLIENTS_PER_USER=16"});
    auto churn = std::make_unique<ConnectionChurn>(mPort);
    // Let the churn fill what it can first.
    while (churn->churned() < 2000)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int served = 0;
    for (int round = 0; round < 5; ++round) {
        const pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                _exit(2);
            RawClient client(mPort);
            client.sendAck(1, "other-user-" + std::to_string(round), "other");
            client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "served");
            // Its own copy comes back: it was served (a refusal is an acknowledgement record).
            _exit(Next(client, "served", 30) ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(other, &status, 0), other);
        served += WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    }
    const long churned = churn->churned();
    churn.reset();
    EXPECT_EQ(served, 5) << churned << " connections churned\n" << mDaemon->log().substr(0, 4000);
}

// With the descriptor limit systemd gives by default (1,024) and one process holding 1,010
// idle connections, another user's client is still served: the holder keeps only its
// per-user share, and the hub never runs out of descriptors.
TEST_F(HubLoadTest, AThousandIdleConnectionsOfOneProcessLockNoOneOut)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's client needs root to change user";
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 1200)
        GTEST_SKIP() << "this process may hold only " << own.rlim_max << " descriptors";
    const rlimit before = own;
    own.rlim_cur = own.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    start({}, 1024);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 1010; ++i)
        idle.push_back(std::make_unique<RawClient>(mPort));
    // Every refusal first asks whether the daemon's own process tree holds the socket; with a
    // thousand connections queued on a loaded machine that takes far longer than one.
    ASSERT_TRUE(ClosedByHub(*idle.back(), 120)) << "beyond this user's share";

    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            _exit(2);
        RawClient client(mPort);
        client.sendAck(1, "other-user", "other");
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "served");
        _exit(client.receive(30) ? 0 : 3); // its own copy came back: it was served
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n"
                                                               << mDaemon->log().substr(0, 4000);
    EXPECT_EQ(mDaemon->log().find("accepting pauses"), std::string::npos) << "the hub ran out of descriptors";
    idle.clear();
    ::setrlimit(RLIMIT_NOFILE, &before);
}

// Bad input does not fill the log: 50 clients sending undecodable posts and then invalid
// packets, connecting again each time the hub ends their connection for the invalid packet,
// for a while leave a few lines each, not one per packet.
TEST_F(HubLoadTest, BadInputDoesNotFillTheLog)
{
    // The rounds are the user's own flood of posts: past its posts a second (quick rounds on an
    // optimised build reach a thousand), its connections would be in a discard period, where
    // what they send is dropped unread and the invalid packet ends nothing.
    start({"QND_USER_POSTS_PER_SECOND=0"});
    const std::size_t before = mDaemon->log().size();
    const std::vector<std::uint8_t> invalid = {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 24, 0, 0, 0, 9,
                                               0,    0,    0,    1,    0, 0, 0, 4,  0, 0, 0, 0};
    for (int round = 0; round < 40; ++round) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 50; ++i) {
            clients.push_back(std::make_unique<RawClient>(mPort));
            clients.back()->sendAck(1, "bad-" + std::to_string(i), "bad");
            clients.back()->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationStatus, "not a post");
            clients.back()->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                                       "not a post");
            clients.back()->send(invalid);
        }
        // Every client's junk has been handled once the hub has ended its connection.
        for (std::size_t i = 0; i < clients.size(); ++i)
            ASSERT_TRUE(clients[i]->waitForEnd(kEventSeconds)) << "round " << round << ", client " << i;
    }
    const std::size_t grown = mDaemon->log().size() - before;
    // 6,000 bad packets; a line each would be about a megabyte.
    EXPECT_LT(grown, std::size_t(100 * 1024)) << mDaemon->log().substr(before, 4000);
}

// Connections of the hub's own process (and of the plug-in processes it starts) are taken
// whatever the limit: the daemon never shuts itself out.
TEST(HubLimits, OwnConnectionsAreTakenBeyondTheLimit)
{
    HubOptions options = Hub::Options();
    options.maxClients = 1;
    Hub hub(options);
    RawClient first(hub.port()), second(hub.port()), third(hub.port());
    EXPECT_TRUE(hub.waitForClients(3));
}

} // namespace

namespace {

// `count` connections of this process's user, each acknowledged and holding the header and
// the first 100 bytes of a 4 MiB message it never finishes; waits until the hub has read all
// it was sent (nothing unread on the hub's side of its `port`).
std::vector<std::unique_ptr<RawClient>> HoldUnfinishedMessages(int port, int count)
{
    constexpr std::size_t kAnnounced = 4 * kMiB;
    const std::vector<std::uint8_t> message =
        RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                          std::string(kAnnounced, 'u'), Protocol::Now());
    const std::size_t header = message.size() - kAnnounced;
    std::vector<std::unique_ptr<RawClient>> holders;
    for (int i = 0; i < count; ++i) {
        holders.push_back(std::make_unique<RawClient>(port));
        holders.back()->sendAck(1, std::to_string(getpid()) + "-holder" + std::to_string(i), "holder");
        holders.back()->write(message.data(), header + 100);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEventSeconds);
    // Every connection is in the kernel's table from its connect on, read by the hub or not.
    while (HubSideOf(port).unread != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return holders;
}

} // namespace

// Connections that each announce a 4 MiB message and send 100 bytes of it cost the hub the
// pages those bytes take, not the announced length (nor a large page for it), and count
// against their user's queue at what they take.
TEST_F(HubLoadTest, UnfinishedLargeMessagesCostWhatTheirBytesTake)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's connections need root to change user";
    static constexpr int kHolders = 200;
    start(
        {"QND_PACKET_STALL_SECONDS=600", "QND_USER_POST_BYTES_PER_SECOND=0", "QND_USER_POSTS_PER_SECOND=0"});
    ASSERT_TRUE(mDaemon->waitForLog("[QNDeviceCenter] - connected to the hub")) << mDaemon->log();
    RawClient probe(mPort);
    ASSERT_TRUE(Join(probe, "probe-id", "probe"));
    const std::size_t before = ResidentBytes(mDaemon->pid());
    // Another user's: a message still coming is handed to its own user's readers as it comes,
    // and the probe would wait behind it.
    const int port = mPort;
    OtherUser holder([port](OtherUser& self) {
        auto holders = HoldUnfinishedMessages(port, kHolders);
        self.tell(HubSideOf(port).unread == 0 ? "held" : "unread");
        while (!self.stopRequested())
            ::poll(nullptr, 0, 50);
        return 0;
    });
    ASSERT_TRUE(holder.started());
    ASSERT_EQ(holder.readLine(2 * kEventSeconds), "held") << "the hub did not read what the holders sent";
    // Served beside them.
    Post(probe, "beside");
    ASSERT_TRUE(Next(probe, "beside"));
    const std::size_t after = ResidentBytes(mDaemon->pid());
    std::cout << "each unfinished message cost " << (after - std::min(after, before)) / kHolders
              << " bytes\n";
    EXPECT_LE(after, before + kHolders * 100 * 1000)
        << "each unfinished message cost " << (after - std::min(after, before)) / kHolders << " bytes";
    EXPECT_EQ(mDaemon->log().find("QND_USER_QUEUE_LIMIT"), std::string::npos);
}

TEST_F(HubLoadTest, UnfinishedLargeMessagesCountAgainstTheirUsersQueueAtWhatTheyTake)
{
    constexpr int kHolders = 200;
    // Each holds at least a page of its post's storage: 200 take more than this, their 100
    // bytes each far less.
    constexpr std::size_t kLimit = 512 * 1024;
    start({"QND_PACKET_STALL_SECONDS=600", "QND_USER_POST_BYTES_PER_SECOND=0", "QND_USER_POSTS_PER_SECOND=0",
           "QND_USER_QUEUE_LIMIT=" + std::to_string(kLimit)});
    ASSERT_TRUE(mDaemon->waitForLog("[QNDeviceCenter] - connected to the hub")) << mDaemon->log();
    auto holders = HoldUnfinishedMessages(mPort, kHolders);
    ASSERT_TRUE(mDaemon->waitForLog("QND_USER_QUEUE_LIMIT", 10))
        << "200 unfinished messages were counted at the bytes that came";
    // Past the limit's worth of pages, the rest are dropped.
    const std::size_t dropped = std::size_t(kHolders) - kLimit / 4096;
    std::vector<bool> closed(holders.size());
    std::size_t closes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEventSeconds);
    while (closes < dropped && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < holders.size(); ++i) {
            char chunk[4096];
            ssize_t n = 0;
            while (!closed[i] && (n = ::recv(holders[i]->fd(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
            }
            if (!closed[i] && (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
                closed[i] = true;
                ++closes;
            }
        }
        ::poll(nullptr, 0, 20);
    }
    EXPECT_GE(closes, dropped);
}

// Four users each post a 4 MiB message a second, each with a reader of its own that reads at
// 1 MB/s and asks a command a second on the same connection. Past QND_HUB_QUEUE_LIMIT the
// lagging readers lose their own user's posts to everyone (and are told), not their
// connections: the hub stays within the limit and a little more, and every command is answered.
TEST_F(HubLoadTest, SlowReadersOfTheirOwnUsersPostsKeepTheHubWithinItsLimit)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "other users' processes need root to change user";
    constexpr std::size_t kLimit = 64 * kMiB;
    constexpr int kUsers = 4;
    constexpr int kSeconds = 12;
    start({"QND_HUB_QUEUE_LIMIT=" + std::to_string(kLimit)});
    ASSERT_TRUE(mDaemon->waitForLog("[QNDeviceCenter] - connected to the hub")) << mDaemon->log();
    // What the hub holds, without a sanitizer's shadow of it (an eighth more of every byte it
    // ever touched, kept): the bound is on the hub's memory, in every build.
    const std::size_t idle = OwnResidentBytes(mDaemon->pid());
    const int port = mPort;
    std::vector<std::unique_ptr<OtherUser>> users;
    for (int k = 0; k < kUsers; ++k) {
        users.push_back(std::make_unique<OtherUser>(
            [port](OtherUser& self) {
                const std::string id = std::to_string(getpid());
                std::unique_ptr<RawClient> poster = Connect(port, id + "-poster");
                std::unique_ptr<RawClient> reader = Connect(port, id + "-reader");
                if (!poster || !reader)
                    return 3;
                // The poster reads all it is sent, as fast as it comes.
                std::atomic<bool> done{false};
                std::thread drain([&] {
                    std::vector<char> chunk(1 << 16);
                    while (!done) {
                        pollfd p{poster->fd(), POLLIN, 0};
                        if (::poll(&p, 1, 50) > 0 && ::recv(poster->fd(), chunk.data(), chunk.size(), 0) <= 0)
                            break;
                    }
                });
                const std::vector<std::uint8_t> message =
                    RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                                      std::string(4 * kMiB, 'm'), Protocol::Now());
                std::thread post([&] {
                    for (int second = 0; second < kSeconds; ++second) {
                        const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                        poster->write(message.data(), message.size());
                        reader->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                           CommandPost(id + "-reader", "t" + std::to_string(second), "Ping",
                                                       "usb:/nothing-here"));
                        std::this_thread::sleep_until(next);
                    }
                });
                PostCounter counter(reader->fd());
                counter.readUntil([&] { return counter.responses >= std::size_t(kSeconds); },
                                  4 * kSeconds + 60, 1000 * 1000);
                // Told what it missed once it has caught up, which it may now at once: other users'
                // posts it could not read soon, and its own user's past the hub's bound. A machine
                // busy enough to slow the posters to its pace may keep the hub below its bound:
                // then only the others' are due, or nothing once it got every post.
                const auto toldOrWhole = [&] {
                    return counter.sawWithin("posts of other users") ||
                           counter.largePosts >= std::size_t(kUsers * kSeconds);
                };
                counter.readUntil(toldOrWhole);
                post.join();
                done = true;
                drain.join();
                self.tell("answers " + std::to_string(counter.responses) + (counter.closed ? " closed" : "") +
                          (toldOrWhole() ? " told" : ""));
                while (!self.stopRequested())
                    ::poll(nullptr, 0, 50);
                return 0;
            },
            kOtherUser + k, kOtherUser + k));
        ASSERT_TRUE(users.back()->started());
    }
    // Sampled until every user has its answers.
    std::size_t peak = idle;
    std::size_t residentPeak = 0;
    std::vector<std::string> reports;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(4 * kSeconds + 2 * kEventSeconds);
    for (auto& user : users) {
        std::string line;
        while (line.empty() && std::chrono::steady_clock::now() < deadline) {
            peak = std::max(peak, OwnResidentBytes(mDaemon->pid()));
            residentPeak = std::max(residentPeak, ResidentBytes(mDaemon->pid()));
            line = user->readLine(0.1);
        }
        reports.push_back(line);
    }
    for (const std::string& report : reports)
        EXPECT_EQ(report, "answers " + std::to_string(kSeconds) + " told");
    std::cout << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB (resident in all "
              << residentPeak / kMiB << " MiB)\n";
    EXPECT_LE(peak, idle + kLimit + 40 * 1000 * 1000)
        << "idle " << idle / kMiB << " MiB, peak " << peak / kMiB << " MiB";
    const std::string log = mDaemon->log();
    EXPECT_EQ(log.find("QND_CLIENT_QUEUE_LIMIT"), std::string::npos);
    EXPECT_EQ(log.find("QND_USER_QUEUE_LIMIT"), std::string::npos);
}

// Sixteen readers of one user read four 4 MiB messages of their own user as fast as they come,
// then stop; one more comes. The kernel holds about the bounded send buffer for each on the
// hub's side: a buffer raised for a reader that kept up goes back down as soon as it is full,
// and the user's readers hold one raise between them.
TEST_F(HubLoadTest, ReadersThatKeptUpAndStoppedLeaveLittleInTheKernel)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's readers need root to change user";
    constexpr int kReaders = 16;
    constexpr int kRead = 4;
    start({"QND_USER_POST_BYTES_PER_SECOND=0"});
    ASSERT_TRUE(mDaemon->waitForLog("[QNDeviceCenter] - connected to the hub")) << mDaemon->log();
    const int port = mPort;
    OtherUser user([port](OtherUser& self) {
        const std::string id = std::to_string(getpid());
        std::unique_ptr<RawClient> poster = Connect(port, id + "-poster");
        std::vector<std::unique_ptr<RawClient>> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.push_back(Connect(port, id + "-reader" + std::to_string(i)));
        if (!poster || std::any_of(readers.begin(), readers.end(), [](const auto& r) { return !r; }))
            return 3;
        const std::vector<std::uint8_t> message =
            RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                              std::string(4 * kMiB, 'k'), Protocol::Now());
        PostCounter own(poster->fd());
        std::vector<PostCounter> counters;
        for (auto& reader : readers)
            counters.emplace_back(reader->fd());
        for (int k = 1; k <= kRead; ++k) {
            // Each reader reads in a thread of its own, as a program of its own would.
            std::vector<std::thread> reading;
            for (PostCounter& counter : counters)
                reading.emplace_back([&counter, k] {
                    counter.readUntil([&] { return counter.largePosts >= std::size_t(k); });
                });
            std::thread post([&] { poster->write(message.data(), message.size()); });
            own.readUntil([&] { return own.largePosts >= std::size_t(k); });
            post.join();
            for (std::thread& thread : reading)
                thread.join();
        }
        for (PostCounter& counter : counters)
            if (counter.largePosts != std::size_t(kRead))
                return 4;
        // They stop; one more comes, and its sender's own copy last.
        std::thread post([&] { poster->write(message.data(), message.size()); });
        const bool back = own.readUntil([&] { return own.largePosts > std::size_t(kRead); });
        post.join();
        self.tell(back ? "sent" : "not back");
        while (!self.stopRequested())
            ::poll(nullptr, 0, 50);
        return 0;
    });
    ASSERT_TRUE(user.started());
    ASSERT_EQ(user.readLine(4 * kEventSeconds), "sent");
    const HubSide side = HubSideOf(mPort);
    // Half a MiB each, and the one raise the user's readers share (about 4 MiB).
    EXPECT_LE(side.toSend, kReaders * kMiB / 2 + 4 * kMiB)
        << side.toSend / kReaders << " bytes a reader on the hub's side";
    EXPECT_EQ(mDaemon->log().find("QND_USER_QUEUE_LIMIT"), std::string::npos);
}
