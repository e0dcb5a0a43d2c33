// A large message through the real daemon goes to its sender's own user's connections as it
// arrives, to other users' whole; a sender that leaves mid-post leaves its readers reading on,
// and what is queued behind a post still coming follows it, once and in order.

#include "OtherUser.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "RawPosts.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using P = Protocol;
using Clock = std::chrono::steady_clock;

// Large enough to be passed on as it arrives.
constexpr std::size_t kLarge = 2 * 1024 * 1024;

std::string Text(const Protocol& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetDataLength());
}

// The bytes a connection has read, cut into packets as they complete.
class Stream
{
public:
    explicit Stream(int fd) : mFd(fd) {}

    // Reads more within `seconds`; false on the end of the stream or when nothing came.
    bool readMore(double seconds)
    {
        pollfd p{mFd, POLLIN, 0};
        if (::poll(&p, 1, int(seconds * 1000)) <= 0)
            return false;
        std::uint8_t chunk[65536];
        const ssize_t n = ::recv(mFd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        mBuffer.bytes.insert(mBuffer.bytes.end(), chunk, chunk + n);
        return true;
    }
    // The next whole packet, or null within `seconds`.
    std::unique_ptr<Protocol> next(double seconds = 10)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            if (auto packet = Protocol::Create(&mBuffer))
                return packet;
            if (Clock::now() > deadline)
                return nullptr;
            readMore(0.2);
        }
    }
    // The next packet whose payload is `length` bytes long (others are passed over).
    std::unique_ptr<Protocol> nextOfLength(std::size_t length, double seconds = 10)
    {
        for (auto packet = next(seconds); packet; packet = next(seconds))
            if (packet->GetDataLength() == length)
                return packet;
        return nullptr;
    }
    // Whether a packet of `text` comes (others are passed over).
    bool nextWith(const std::string& text, double seconds = 10)
    {
        for (auto packet = next(seconds); packet; packet = next(seconds))
            if (Text(*packet) == text)
                return true;
        return false;
    }
    // Waits, within `seconds`, until the front packet is one of `length` payload bytes of which
    // some are here but not all (smaller packets in front are dropped).
    bool hasPartOf(std::size_t length, double seconds = 10)
    {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            std::size_t whole = 0;
            const auto status = Protocol::Judge(mBuffer.bytes.data(), mBuffer.bytes.size(), whole);
            if (status == P::ReadStatus::Packet) {
                auto packet = Protocol::Create(&mBuffer);
                if (packet->GetDataLength() == length)
                    return false; // whole already: it was not passed on
                continue;
            }
            if (status == P::ReadStatus::NeedMore && whole == length + 32 && mBuffer.bytes.size() > 32)
                return true;
            readMore(0.2);
        }
        return false;
    }

private:
    int mFd;
    RawClient::Buffer mBuffer;
};

// The time a process's threads, and the calling thread, have spent ready to run but waiting
// for a processor since this was made (the kernel's run-queue waits): what a loaded machine adds
// to a wait that is not the waited-for process's doing.
class RunQueueWaits
{
public:
    explicit RunQueueWaits(pid_t pid) : mPid(pid), mStart(total()) {}
    double seconds() const { return double(total() - mStart) / 1e9; }

private:
    static unsigned long long Waited(const std::string& schedstat)
    {
        std::ifstream in(schedstat);
        unsigned long long running = 0, waiting = 0;
        in >> running >> waiting;
        return waiting;
    }
    unsigned long long total() const
    {
        unsigned long long sum = Waited("/proc/thread-self/schedstat");
        const std::string tasks = "/proc/" + std::to_string(mPid) + "/task";
        if (DIR* dir = ::opendir(tasks.c_str())) {
            while (const dirent* entry = ::readdir(dir))
                if (entry->d_name[0] != '.')
                    sum += Waited(tasks + "/" + entry->d_name + "/schedstat");
            ::closedir(dir);
        }
        return sum;
    }
    pid_t mPid;
    unsigned long long mStart;
};

std::string Payload(std::size_t length)
{
    std::string payload(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        payload[i] = char('a' + i % 23);
    return payload;
}

// A connection the hub serves: acknowledged, and its own first post back (the hub holds posts
// until the daemon's own connection is there).
std::unique_ptr<RawClient> Join(int port, const std::string& name)
{
    auto client = std::make_unique<RawClient>(port);
    client->sendAck(1, std::to_string(getpid()) + "-" + name, name);
    const std::string hello = "joined " + name;
    client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, hello);
    for (auto packet = client->receive(30); packet; packet = client->receive(30))
        if (Text(*packet) == hello)
            return client;
    return nullptr;
}

class PassingPostTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        mPort = FreeLoopbackPort();
        mDaemon = std::make_unique<QnddProcess>(QNDD_PATH, mPort,
                                                std::vector<std::string>{"QND_USER_POST_BYTES_PER_SECOND=0"});
        ASSERT_TRUE(mDaemon->waitUntilListening(mPort)) << mDaemon->log();
        mPacket = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, Payload(kLarge),
                                    P::Now(), static_cast<std::uint32_t>(getpid()));
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "qndd log:\n" << mDaemon->log().substr(0, 20000) << "\n";
    }
    // The large post's first half from `sender`; true once `reader` holds part of it while the
    // sender still holds the rest.
    bool passHalf(RawClient& sender, Stream& reader)
    {
        sender.write(mPacket.data(), half());
        return reader.hasPartOf(kLarge);
    }
    void sendRest(RawClient& sender) { sender.write(mPacket.data() + half(), mPacket.size() - half()); }
    std::size_t half() const { return mPacket.size() / 2; }

    int mPort = 0;
    std::unique_ptr<QnddProcess> mDaemon;
    std::vector<std::uint8_t> mPacket;
};

TEST_F(PassingPostTest, ASameUsersReaderHasTheFirstBytesBeforeTheSenderSendsTheRest)
{
    auto sender = Join(mPort, "sender");
    auto reader = Join(mPort, "reader");
    ASSERT_TRUE(sender && reader);
    Stream readerStream(reader->fd());
    // The reader holds part of the post while its sender still holds the rest: no timing.
    ASSERT_TRUE(passHalf(*sender, readerStream));
    sendRest(*sender);
    auto post = readerStream.nextOfLength(kLarge);
    ASSERT_TRUE(post);
    EXPECT_EQ(Text(*post), Payload(kLarge));
    EXPECT_EQ(post->GetProcessID(), static_cast<std::uint32_t>(getpid()));
    // The sender's own copy comes whole.
    Stream own(sender->fd());
    auto echo = own.nextOfLength(kLarge);
    ASSERT_TRUE(echo);
    EXPECT_EQ(Text(*echo), Payload(kLarge));
}

// What the hub relays while a post is still coming waits behind it for the readers it is passed
// to, and each gets every post once. The sender's own copy comes whole, so the sender sees the
// posts behind arrive while its own is not finished.
TEST_F(PassingPostTest, PostsQueuedBehindAPassingPostFollowItOnceAndInOrder)
{
    auto sender = Join(mPort, "sender");
    auto reader = Join(mPort, "reader");
    auto other = Join(mPort, "other");
    ASSERT_TRUE(sender && reader && other);
    Stream readerStream(reader->fd());
    Stream senderStream(sender->fd());
    ASSERT_TRUE(passHalf(*sender, readerStream));
    other->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "behind 1");
    other->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "behind 2");
    // Both were relayed before the post's end.
    ASSERT_TRUE(senderStream.nextWith("behind 2"));
    sendRest(*sender);
    // Anything queued for the reader twice would come before this.
    other->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "end");
    std::vector<std::string> seen;
    for (auto packet = readerStream.next(); packet; packet = readerStream.next()) {
        const std::string text = Text(*packet);
        if (text == "end")
            break;
        if (text.size() == kLarge)
            seen.push_back(text == Payload(kLarge) ? "large" : "large, altered");
        else if (text.rfind("behind", 0) == 0)
            seen.push_back(text);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"large", "behind 1", "behind 2"}));
    auto echo = senderStream.nextOfLength(kLarge);
    ASSERT_TRUE(echo);
    EXPECT_EQ(Text(*echo), Payload(kLarge));
}

// The reader's packet is completed with zero bytes, which no center reads as a post, and the
// next post reaches it.
TEST_F(PassingPostTest, ASenderThatLeavesMidPostLeavesItsReadersReadingOn)
{
    auto sender = Join(mPort, "sender");
    auto reader = Join(mPort, "reader");
    auto other = Join(mPort, "other");
    ASSERT_TRUE(sender && reader && other);
    Stream readerStream(reader->fd());
    ASSERT_TRUE(passHalf(*sender, readerStream));
    sender->close();
    auto filled = readerStream.nextOfLength(kLarge);
    ASSERT_TRUE(filled);
    // What the hub read of it (a close with unread bytes may lose some), then zeros.
    const std::string text = Text(*filled);
    const std::size_t read = text.find('\0');
    ASSERT_NE(read, std::string::npos);
    EXPECT_LE(read, half() - filled->GetHeaderSize());
    EXPECT_EQ(text.compare(0, read, Payload(kLarge), 0, read), 0);
    EXPECT_EQ(text.find_first_not_of('\0', read), std::string::npos);
    other->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "after");
    EXPECT_TRUE(readerStream.nextWith("after"));
}

// The hub reads each large post into storage it keeps for the sender's next one; a reader that
// has not yet read the first post must get it as it was, not overwritten by the second.
TEST_F(PassingPostTest, AReaderBehindGetsEachPostIntactWhileTheNextArrives)
{
    auto sender = Join(mPort, "sender");
    auto quick = Join(mPort, "quick");
    auto slow = Join(mPort, "slow");
    ASSERT_TRUE(sender && quick && slow);
    std::string second = Payload(kLarge);
    for (char& c : second)
        c = char(c - 'a' + 'A');
    const auto next = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, second,
                                        P::Now(), static_cast<std::uint32_t>(getpid()));
    Stream quickStream(quick->fd());
    Stream senderStream(sender->fd());
    sender->write(mPacket.data(), mPacket.size());
    // The first post is all through the hub (the quick reader has it) while the slow reader's
    // queue still holds most of it: the second is read in meanwhile.
    auto first = quickStream.nextOfLength(kLarge);
    ASSERT_TRUE(first);
    EXPECT_EQ(Text(*first), Payload(kLarge));
    ASSERT_TRUE(senderStream.nextOfLength(kLarge));
    sender->write(next.data(), next.size());
    auto quickSecond = quickStream.nextOfLength(kLarge);
    ASSERT_TRUE(quickSecond);
    EXPECT_EQ(Text(*quickSecond), second);
    Stream slowStream(slow->fd());
    auto slowFirst = slowStream.nextOfLength(kLarge);
    ASSERT_TRUE(slowFirst);
    EXPECT_TRUE(Text(*slowFirst) == Payload(kLarge)) << "the first post came altered";
    auto slowSecond = slowStream.nextOfLength(kLarge);
    ASSERT_TRUE(slowSecond);
    EXPECT_TRUE(Text(*slowSecond) == second) << "the second post came altered";
}

// A sender that stops, or trickles, after 1.5 MB of a 4 MiB post: three readers of its user
// command every 0.3 s, and each answer comes within 2 s of the command. Timed against the
// processes' own progress: the time qndd's threads and the reader's thread spent ready to run
// but kept off a processor (their run-queue waits, which a loaded machine adds) is not the post's
// hold, and is taken off each wait.
TEST_F(PassingPostTest, AStoppedOrTricklingSendersReadersOfItsUserGetTheirAnswersSoon)
{
    constexpr std::size_t kPost = 4 * 1024 * 1024;
    constexpr double kSoon = 2.0;
    struct Case
    {
        const char* name;
        double every;      // seconds between the sender's trickles; 0: it stops
        std::size_t bytes; // bytes a trickle sends
    };
    for (const Case& c : {Case{"stopped", 0, 0}, Case{"trickling", 0.1, 4096}}) {
        SCOPED_TRACE(c.name);
        auto sender = Join(mPort, std::string("sender-") + c.name);
        ASSERT_TRUE(sender);
        std::vector<std::unique_ptr<RawClient>> readers;
        std::vector<std::unique_ptr<Stream>> streams;
        for (int i = 0; i < 3; ++i) {
            readers.push_back(Join(mPort, std::string(c.name) + "-reader" + std::to_string(i)));
            ASSERT_TRUE(readers.back());
            streams.push_back(std::make_unique<Stream>(readers.back()->fd()));
        }
        const std::vector<std::uint8_t> post =
            RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, Payload(kPost),
                              P::Now(), static_cast<std::uint32_t>(getpid()));
        std::size_t written = 1500000;
        sender->write(post.data(), written);
        for (auto& stream : streams)
            ASSERT_TRUE(stream->hasPartOf(kPost)) << "the post was not passed on as it came";

        const auto start = Clock::now();
        const auto seconds = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
        double lastTrickle = 0;
        std::vector<std::string> late(readers.size());
        for (int round = 0; round < 20; ++round) {
            while (seconds() < 0.3 * round) {
                ::poll(nullptr, 0, 10);
                if (c.every > 0 && seconds() - lastTrickle >= c.every && written + c.bytes < post.size()) {
                    sender->write(post.data() + written, c.bytes);
                    written += c.bytes;
                    lastTrickle = seconds();
                }
            }
            // Each reader waits on a thread of its own: read in turn, the last reader's answer
            // would wait for this test to take in the others' streams first.
            std::vector<std::thread> waiting;
            for (std::size_t i = 0; i < readers.size(); ++i)
                waiting.emplace_back([&, i, round] {
                    const std::string identifier =
                        std::to_string(getpid()) + "-" + c.name + "-reader" + std::to_string(i);
                    const std::string ticket = "t" + std::to_string(round) + "-" + std::to_string(i);
                    const RunQueueWaits waits(mDaemon->pid());
                    const auto sent = Clock::now();
                    readers[i]->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                           CommandPost(identifier, ticket, "Ping", "usb:/nowhere-" + ticket));
                    bool answered = false;
                    while (!answered) {
                        std::unique_ptr<Protocol> packet = streams[i]->next(30);
                        if (!packet)
                            break;
                        answered = packet->GetNotification() == P::kProtocolNotificationResponse &&
                                   Text(*packet).find(ticket) != std::string::npos;
                    }
                    const double after =
                        std::chrono::duration<double>(Clock::now() - sent).count() - waits.seconds();
                    if (!answered || after > kSoon)
                        late[i] += " " + ticket +
                                   (answered ? " after " + std::to_string(after) + " s" : " unanswered");
                });
            for (std::thread& thread : waiting)
                thread.join();
        }
        std::string slow;
        for (const std::string& reader : late)
            slow += reader;
        EXPECT_TRUE(slow.empty()) << "answers later than " << kSoon << " s:" << slow;
        // The sender leaves mid-post: its readers' packets end, and the next case starts afresh.
        sender.reset();
    }
}

// Another user's reader is never held up by this user's sender: it gets the post only once the
// post is whole, and what is relayed to it meanwhile comes first.
TEST_F(PassingPostTest, AnotherUsersReaderGetsThePostOnlyWhole)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a second local user's process needs root to change to uid " << kOtherUser;
    auto sender = Join(mPort, "sender");
    auto reader = Join(mPort, "reader");
    ASSERT_TRUE(sender && reader);
    const int port = mPort;
    OtherUser b([port](OtherUser& self) {
        auto client = Join(port, "b");
        if (!client)
            return 3;
        self.tell("joined");
        Stream stream(client->fd());
        std::string order;
        for (auto packet = stream.next(60); packet; packet = stream.next(60)) {
            const std::string text = Text(*packet);
            if (text == "marker")
                order += "marker ";
            else if (text.size() == kLarge) {
                order += text == Payload(kLarge) ? "large" : "large, altered";
                break;
            }
        }
        self.tell(order);
        return 0;
    });
    ASSERT_EQ(b.readLine(30), "joined");
    Stream readerStream(reader->fd());
    ASSERT_TRUE(passHalf(*sender, readerStream));
    // Relayed while the post is still coming: another user's reader has it first.
    reader->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "marker");
    Stream senderStream(sender->fd());
    ASSERT_TRUE(senderStream.nextWith("marker"));
    sendRest(*sender);
    EXPECT_EQ(b.readLine(30), "marker large");
}

} // namespace
