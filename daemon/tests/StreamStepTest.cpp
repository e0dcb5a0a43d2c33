// The real daemon's hub keeps each connection's stream in step: a header that is no header
// ends its connection as soon as it is in, a packet that stops arriving ends it after
// QND_PACKET_STALL_SECONDS, and a discard period drops whole packets, so that a lawful
// client is never ended for what comes after the period.

#include "NextAnswer.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RawClient.h"

#include "QuenraDevice/QNData.h"
#include "QuenraDevice/Testing/CommandSender.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace {

using P = Protocol;
constexpr std::size_t kMiB = 1024 * 1024;

class StreamStepTest : public ::testing::Test
{
protected:
    void start(std::vector<std::string> settings)
    {
        mPort = FreeLoopbackPort();
        mDaemon = std::make_unique<QnddProcess>(QNDD_PATH, mPort, std::move(settings));
        ASSERT_TRUE(mDaemon->waitUntilListening(mPort)) << mDaemon->log();
    }
    void TearDown() override
    {
        if (HasFailure() && mDaemon)
            std::cerr << "qndd log (end):\n" << TailOf(mDaemon->log(), 16000) << "\n";
    }
    static std::string TailOf(const std::string& text, std::size_t size)
    {
        return text.size() <= size ? text : text.substr(text.size() - size);
    }
    int mPort = 0;
    std::unique_ptr<QnddProcess> mDaemon;
};

// A command post of this process for an instrument nobody has: the daemon answers it at once.
std::string CommandForNobody(const std::string& identifier, const std::string& ticket)
{
    using namespace QuenraDevice;
    QNDeviceCommandRef command = Testing::CreateCommand("Nobody", "Ping", {}, "usb:/nobody-1");
    ReceiptObject& receipt = *ObjectCast<CommandObject>(command)->receipt;
    receipt.processIdentifier = identifier;
    receipt.ticket = ticket;
    Post post;
    post.kind = kPostCommand;
    post.sender = identifier;
    post.command = Held<QNDeviceCommandRef>::Adopt(command);
    HeldData bytes = EncodePost(post);
    return std::string(reinterpret_cast<const char*>(QNDataGetBytes(bytes.get())),
                       QNDataGetLength(bytes.get()));
}

std::vector<std::uint8_t> Be32(std::uint32_t v)
{
    return {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)};
}

std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts)
{
    std::vector<std::uint8_t> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

} // namespace

// Each ends its connection, with a line in the log saying why; a client that sends a command
// behind it sees the end instead of waiting for an answer that cannot come.
TEST_F(StreamStepTest, AStreamOutOfStepEndsItsConnection)
{
    start({"QND_PACKET_STALL_SECONDS=1"});
    const std::vector<std::uint8_t> command =
        RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationCommand, "command", 0, getpid());
    std::vector<std::uint8_t> pattern;
    for (int i = 0; i < 16; ++i)
        pattern.insert(pattern.end(), {0, 1, 2, 3});
    const std::vector<std::uint8_t> cut(command.begin(), command.begin() + long(command.size() / 2));
    const struct
    {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* logged;
    } cases[] = {
        // The first word reads as a legacy length of 66,051 bytes; its type word is no type.
        {"64 bytes of 00 01 02 03, then a command", Cat({pattern, command}), "invalid packet"},
        {"a plausible length with type 99",
         Cat({Be32(0xFFFFFFFF), Be32(4096), Be32(3), Be32(getpid()), Be32(99), Be32(1), Be32(0), Be32(0)}),
         "invalid packet"},
        {"a legacy header with notification 9", Cat({Be32(4096), Be32(4), Be32(9)}), "invalid packet"},
        {"a command cut mid-packet", cut, "no byte of a packet"},
        {"a header cut short", std::vector<std::uint8_t>(command.begin(), command.begin() + 10),
         "no byte of a packet"},
    };
    for (const auto& c : cases) {
        const std::size_t logged = mDaemon->log().size();
        RawClient client(mPort);
        ASSERT_TRUE(client.connected());
        client.sendAck(1, std::to_string(getpid()) + "-step", "step", 3);
        client.send(c.bytes);
        EXPECT_TRUE(client.waitForEnd(kEventSeconds)) << c.what;
        EXPECT_NE(mDaemon->log().find(c.logged, logged), std::string::npos) << c.what;
    }
}

// A client past its byte share, posting messages of 10 to 30 MiB with 50 small posts behind
// each: the hub discards (notices 5 and 6) and never ends the connection, and the command the
// client sends once the hub takes its posts again is answered.
TEST_F(StreamStepTest, ADiscardPeriodKeepsTheStreamInStep)
{
    start({"QND_USER_POST_BYTES_PER_SECOND=1048576", "QND_RATE_LIMIT_SECONDS=1"});
    RawClient client(mPort);
    ASSERT_TRUE(client.connected());
    const std::string identifier = std::to_string(getpid()) + "-poster";
    client.sendAck(1, identifier, "poster", 3);

    // What comes back is read as it comes (the hub relays the posts to their sender too, and
    // ends a client that stops reading).
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0, ended = 0;
    bool closed = false, stop = false;
    std::set<std::string> echoed;
    std::string answer;
    std::thread reader([&] {
        for (;;) {
            std::unique_ptr<Protocol> packet = client.receive(0.1);
            std::lock_guard<std::mutex> guard(mutex);
            if (stop)
                return;
            if (!packet) {
                pollfd p{client.fd(), POLLIN | POLLRDHUP, 0};
                if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP)) != 0) {
                    closed = true;
                    changed.notify_all();
                    return;
                }
                continue;
            }
            started += packet->GetType() == P::kProtocolTypeRateLimitingStarted ? 1 : 0;
            ended += packet->GetType() == P::kProtocolTypeRateLimitingEnded ? 1 : 0;
            const std::string payload(reinterpret_cast<const char*>(packet->GetData()),
                                      packet->GetDataLength());
            if (payload.rfind("marker ", 0) == 0)
                echoed.insert(payload);
            if (packet->GetNotification() == P::kProtocolNotificationResponse) {
                const auto post = QuenraDevice::PeekPost(packet->GetNotification(), packet->GetData(),
                                                         packet->GetDataLength(), nullptr);
                if (post && post->receiptTicket == "after")
                    answer = std::to_string(post->code);
            }
            changed.notify_all();
        }
    });
    const auto waitFor = [&](auto done) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::duration<double>(kEventSeconds), [&] {
            return closed || done();
        }) && !closed;
    };

    const std::vector<std::uint8_t> small =
        RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "small", 0, getpid());
    // Each message comes over more than a second, as from a slow link: discard periods end
    // while one is still arriving.
    for (const std::size_t size : {10 * kMiB, 30 * kMiB, 20 * kMiB}) {
        const std::vector<std::uint8_t> message = RawClient::Packet(
            3, P::kProtocolTypePost, P::kProtocolNotificationMessage, std::string(size, 'm'), 0, getpid());
        for (std::size_t at = 0; at < message.size(); at += 2 * kMiB) {
            client.write(message.data() + at, std::min(2 * kMiB, message.size() - at));
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
        }
        for (int i = 0; i < 50; ++i)
            client.send(small);
    }
    EXPECT_TRUE(waitFor([&] { return started > 0 && ended == started; }))
        << "started " << started << ", ended " << ended << ", closed " << closed;
    // What the hub still had to read may start another period: a marker it relays says that
    // it takes the client's posts again.
    for (int round = 0; round < 20 && !HasFailure(); ++round) {
        const std::string marker = "marker " + std::to_string(round);
        int periods = 0;
        {
            std::lock_guard<std::mutex> guard(mutex);
            periods = started;
        }
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, marker);
        // A period may have begun just before `periods` was read (the hub ends one and, with
        // posts still to read, starts the next at once): one in effect drops the marker too.
        EXPECT_TRUE(
            waitFor([&] { return echoed.count(marker) != 0 || started != periods || ended != started; }));
        std::unique_lock<std::mutex> lock(mutex);
        if (echoed.count(marker) != 0)
            break;
        changed.wait_for(lock, std::chrono::duration<double>(kEventSeconds),
                         [&] { return closed || ended == started; });
    }
    client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                      CommandForNobody(identifier, "after"));
    EXPECT_TRUE(waitFor([&] { return !answer.empty(); })) << "closed " << closed;
    EXPECT_EQ(answer, "23");
    {
        std::lock_guard<std::mutex> guard(mutex);
        stop = true;
    }
    reader.join();
    EXPECT_EQ(mDaemon->log().find("invalid packet"), std::string::npos);
}
