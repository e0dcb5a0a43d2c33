// The hub as it runs: a real qndd, its own center connected, measured from outside.
// - A 4 MiB post relayed to one reader, beside BM_LargePostTcpCopy (the same bytes through one
//   plain loopback connection) in the same run.
// - A 9.6 KB measurement post and a small post relayed to 10 readers, each until its sender
//   has its own copy back and every reader has it.
// - A 64 MiB post relayed to one reader: qndd's CPU seconds per post (hub_cpu_s); a 64 MiB
//   command of one user beside another user's small echoes: qndd's CPU per command and the
//   echo's worst round trip.
// - A sender that stops or trickles mid-post: how long its user's readers wait for answers.
// - A reader that never reads, sent 32 MiB in posts of 8,193, 16,385 and 70,000 bytes: what qndd
//   grew by per byte queued for it (rss_per_queued); and 100 readers that keep reading beside
//   it: what qndd grew by per byte posted (rss_per_posted); and what it still holds per byte
//   once that reader has gone (rss_after_drop).
// - `qnd send` to a running instrument (the test plug-in on the simulation bus): one whole run
//   of the program per iteration.
// - One user's 1,000 connections, 5 of them sending commands the daemon answers at once: the
//   posts a second delivered and qndd's peak memory.
// - A plug-in's launch to its first answer: one `qnd send` to an instrument just attached, whose
//   plug-in it starts (with the tests' launch waits, 0.3 s to settle and 0.7 s to verify).
// QND_BENCH_QNDD and QND_BENCH_QND name other builds' programs to measure instead (the test
// plug-in and the bus stay this build's).

#include "BenchSockets.h"
#include "OtherUser.h"
#include "RawPosts.h"

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/CommandSender.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RawClient.h"
#include "QuenraDevice/Testing/RunProgram.h"
#include "QuenraDevice/Testing/UsbSimProcess.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Reader;
using P = Protocol;

std::string Program(const char* variable, const char* built)
{
    const char* given = std::getenv(variable);
    return given && *given ? given : built;
}

// CPU seconds the process has used, user and system.
double CpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The fields after the command's closing parenthesis; utime and stime are the 12th and 13th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 1; i <= 13 && fields >> field; ++i) {
        if (i == 12)
            user = std::stoull(field);
        if (i == 13)
            system = std::stoull(field);
    }
    return double(user + system) / double(::sysconf(_SC_CLK_TCK));
}

// A memory figure of the process's status ("VmRSS:" now, "VmHWM:" its peak), in bytes.
long long ResidentBytes(pid_t pid, const std::string& field = "VmRSS:")
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::atoll(line.c_str() + field.size()) * 1024;
    return 0;
}

// A qndd on a free port, past every user's share (the benchmarks post far beyond one).
struct RunningQndd
{
    explicit RunningQndd(std::vector<std::string> settings = {})
        : port(FreeLoopbackPort()), qndd(Program("QND_BENCH_QNDD", QNDD_PATH), port, WithUnshared(settings))
    {
        ready = qndd.waitUntilListening(port);
    }
    static std::vector<std::string> WithUnshared(std::vector<std::string> settings)
    {
        for (const char* setting :
             {"QND_LOG_LEVEL=error", "QND_USER_COMMANDS_PER_SECOND=0", "QND_USER_POSTS_PER_SECOND=0",
              "QND_USER_POST_BYTES_PER_SECOND=0", "QND_USER_QUEUE_LIMIT=0"})
            settings.emplace_back(setting);
        return settings;
    }

    // Acknowledged connections, each served: its own post came back (the hub holds posts
    // until the daemon's own connection is there), and every one has read the others' posts.
    // None (the benchmark skipped with the reason) when qndd does not serve them.
    std::vector<std::unique_ptr<RawClient>> join(int count, benchmark::State& state)
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        if (ready)
            clients = joined(count);
        if (clients.empty())
            state.SkipWithError("qndd did not serve");
        return clients;
    }
    std::vector<std::unique_ptr<RawClient>> joined(int count)
    {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(port));
            clients.back()->sendAck(1, "bench-" + std::to_string(i), "bench");
        }
        const std::string last = "joined " + std::to_string(count - 1);
        for (int i = 0; i < count; ++i) {
            const std::string mine = "joined " + std::to_string(i);
            clients[std::size_t(i)]->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                                                mine);
            if (!readUntil(*clients[std::size_t(i)], mine))
                return {};
        }
        for (int i = 0; i + 1 < count; ++i)
            if (!readUntil(*clients[std::size_t(i)], last))
                return {};
        return clients;
    }
    static bool readUntil(RawClient& client, const std::string& text)
    {
        for (;;) {
            std::unique_ptr<Protocol> packet = client.receive(30);
            if (!packet)
                return false;
            if (packet->GetDataLength() == text.size() &&
                std::string(reinterpret_cast<const char*>(packet->GetData()), text.size()) == text)
                return true;
        }
    }

    int port;
    QnddProcess qndd;
    bool ready = false;
};

constexpr std::size_t kLargePost = 4u << 20;

void BM_LargePostQnddRelay(benchmark::State& state)
{
    RunningQndd hub;
    auto clients = hub.join(2, state);
    if (clients.empty())
        return;
    bench::TimeLargePosts(state, *clients[0], *clients[1], kLargePost);
}

// A 9.6 KB measurement post (a response of 20 measurements as the coder writes it) relayed to
// its sender and 10 receivers, and a 256-byte post to 10: until the sender has its own copy
// back (p50_us, p99_us) and every receiver has it.
void RelayThroughQndd(benchmark::State& state, std::size_t payload, int receivers)
{
    RunningQndd hub;
    auto clients = hub.join(1 + receivers, state);
    if (clients.empty())
        return;
    bench::RelayLatency(state, clients, payload);
}

void BM_MeasurementPostQnddRelay(benchmark::State& state)
{
    RelayThroughQndd(state, 9600, 10);
}

void BM_SmallPostQnddFanOut(benchmark::State& state)
{
    RelayThroughQndd(state, 256, 10);
}

void BM_HugePostQnddCpu(benchmark::State& state)
{
    RunningQndd hub;
    auto clients = hub.join(2, state);
    if (clients.empty())
        return;
    const auto packet = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                                          std::string(P::kMaxPayloadLength, 'h'), 1700000000);
    Reader receiving(clients[1]->fd(), packet.size());
    Reader own(clients[0]->fd(), packet.size());
    double cpu = 0;
    int sent = 0;
    for (auto _ : state) {
        const double before = CpuSeconds(hub.qndd.pid());
        clients[0]->send(packet);
        ++sent;
        if (!receiving.waitFor(sent) || !own.waitFor(sent))
            state.SkipWithError("the post did not arrive");
        cpu += CpuSeconds(hub.qndd.pid()) - before;
    }
    ::shutdown(clients[0]->fd(), SHUT_RDWR);
    ::shutdown(clients[1]->fd(), SHUT_RDWR);
    state.counters["hub_cpu_s"] = cpu / double(std::max<std::int64_t>(1, state.iterations()));
    state.SetBytesProcessed(state.iterations() * std::int64_t(packet.size()));
}

// A connection of this process's user (whoever runs it: another user's child process too) that
// the hub serves: acknowledged, and its own first post back.
std::unique_ptr<RawClient> JoinAs(int port, const std::string& name)
{
    auto client = std::make_unique<RawClient>(port);
    client->sendAck(1, std::to_string(getpid()) + "-" + name, name);
    const std::string hello = "joined " + name;
    client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, hello);
    return RunningQndd::readUntil(*client, hello) ? std::move(client) : nullptr;
}

// Whether a response to the command of `ticket` comes within `seconds` (other packets passed over).
bool Answered(RawClient& client, const std::string& ticket, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        const double left =
            std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
        std::unique_ptr<Protocol> packet = left > 0 ? client.receive(left) : nullptr;
        if (!packet)
            return false;
        if (packet->GetNotification() == P::kProtocolNotificationResponse &&
            Payload(*packet).find(ticket) != std::string::npos)
            return true;
    }
}

constexpr uid_t kEchoUser = kOtherUser + 1;

// One user (uid 12345) commands with 64 MiB under an argument (read whole by the hub and by the
// daemon's center, never passed on as it comes), one post at a time with the hub quiet between;
// another (uid 12346) meanwhile posts small messages, each until its own copy is back. qndd's
// CPU seconds per command, from just before it is sent to its answer (hub_cpu_s), the command's
// answer time (answer_s), and the other user's worst round trip (echo_worst_s) and its 99th
// percentile (echo_p99_s). Needs root, to run the two users' processes.
void BM_HugeCommandBesideEcho(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("two local users' processes need root");
        return;
    }
    RunningQndd hub;
    if (!hub.ready) {
        state.SkipWithError("qndd did not serve");
        return;
    }
    const int port = hub.port;
    OtherUser echo(
        [port](OtherUser& self) {
            auto client = JoinAs(port, "echo");
            if (!client)
                return 3;
            self.tell("ready");
            std::vector<double> trips;
            for (int i = 0; !self.stopRequested(); ++i) {
                const std::string text = "echo " + std::to_string(i);
                const auto start = std::chrono::steady_clock::now();
                client->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, text);
                if (!RunningQndd::readUntil(*client, text))
                    return 4;
                trips.push_back(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                ::poll(nullptr, 0, 5);
            }
            std::sort(trips.begin(), trips.end());
            const double p99 = trips.empty() ? 0 : trips[std::min(trips.size() - 1, trips.size() * 99 / 100)];
            self.tell(std::to_string(trips.empty() ? 0 : trips.back()) + " " + std::to_string(p99));
            return 0;
        },
        kEchoUser, kEchoUser);
    const int commands = int(state.max_iterations);
    OtherUser sender([port, commands](OtherUser& self) {
        auto client = JoinAs(port, "huge");
        if (!client)
            return 3;
        const std::vector<std::uint8_t> bulk(P::kMaxPayloadLength - 64 * 1024, 'c');
        const std::string identifier = std::to_string(getpid()) + "-huge";
        for (int i = 0; i < commands; ++i) {
            const std::string ticket = "huge-" + std::to_string(i);
            const auto packet =
                RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                  CommandPost(identifier, ticket, "Ping", "usb:/nowhere-" + ticket, &bulk),
                                  P::Now(), static_cast<std::uint32_t>(getpid()));
            self.tell("ready");
            ::poll(nullptr, 0, 200); // the parent reads qndd's clock meanwhile
            const auto start = std::chrono::steady_clock::now();
            client->send(packet);
            if (!Answered(*client, ticket, 120))
                return 4;
            self.tell("answered " +
                      std::to_string(
                          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()));
            ::poll(nullptr, 0, 300);
        }
        return 0;
    });
    if (echo.readLine(60) != "ready") {
        state.SkipWithError("the echoing user was not served");
        return;
    }
    double cpu = 0;
    double answer = 0;
    for (auto _ : state) {
        if (sender.readLine(120) != "ready") {
            state.SkipWithError("the commanding user was not served");
            break;
        }
        const double before = CpuSeconds(hub.qndd.pid());
        const std::string line = sender.readLine(120);
        cpu += CpuSeconds(hub.qndd.pid()) - before;
        if (line.rfind("answered ", 0) != 0) {
            state.SkipWithError("the command was not answered");
            break;
        }
        answer += std::atof(line.c_str() + 9);
    }
    echo.stop();
    std::istringstream trips(echo.readLine(30));
    double worst = -1, p99 = -1;
    trips >> worst >> p99;
    const double n = double(std::max<std::int64_t>(1, state.iterations()));
    state.counters["hub_cpu_s"] = cpu / n;
    state.counters["answer_s"] = answer / n;
    state.counters["echo_worst_s"] = worst;
    state.counters["echo_p99_s"] = p99;
}

// Reads one connection at most `pace` bytes a second (0: as fast as it can), cut into packets.
class PacedReader
{
public:
    PacedReader(int fd, double pace) : mFd(fd), mPace(pace), mStart(std::chrono::steady_clock::now()) {}
    // Whether a response to the command of `ticket` comes within `seconds`.
    bool answered(const std::string& ticket, double seconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            while (auto packet = Protocol::Create(&mBuffer))
                if (packet->GetNotification() == P::kProtocolNotificationResponse &&
                    Payload(*packet).find(ticket) != std::string::npos)
                    return true;
            if (mPace > 0) {
                const double due = double(mRead) / mPace;
                const double now =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - mStart).count();
                if (due > now)
                    std::this_thread::sleep_for(std::chrono::duration<double>(due - now));
            }
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            std::uint8_t chunk[65536];
            const ssize_t n = ::recv(mFd, chunk, mPace > 0 ? 16384 : sizeof chunk, 0);
            if (n <= 0)
                return false;
            mRead += std::size_t(n);
            mBuffer.bytes.insert(mBuffer.bytes.end(), chunk, chunk + n);
        }
        return false;
    }

private:
    int mFd;
    double mPace;
    std::chrono::steady_clock::time_point mStart;
    std::size_t mRead = 0;
    RawClient::Buffer mBuffer;
};

// A sender that stops (argument 0) or trickles 4 KiB every 0.1 s (1) after 1.5 MB of a 4 MiB
// post; three readers of its user, reading at most 2 MB/s (the second argument's MB/s; 0: as fast
// as they can), have read what came and command every 0.3 s: each answer's wait, from its
// command, for 6 s (answer_worst_s, answer_p50_s), and the first round's (first_s).
void BM_StalledSendersReaders(benchmark::State& state)
{
    constexpr std::size_t kPost = 4 * 1024 * 1024;
    const bool trickles = state.range(0) != 0;
    const double pace = double(state.range(1)) * 1e6;
    std::vector<double> waits;
    double first = 0;
    for (auto _ : state) {
        RunningQndd hub;
        auto sender = hub.ready ? JoinAs(hub.port, "sender") : nullptr;
        std::vector<std::unique_ptr<RawClient>> readers;
        std::vector<std::unique_ptr<PacedReader>> reading;
        for (int i = 0; sender && i < 3; ++i) {
            readers.push_back(JoinAs(hub.port, "reader" + std::to_string(i)));
            if (!readers.back())
                break;
            reading.push_back(std::make_unique<PacedReader>(readers.back()->fd(), pace));
        }
        if (reading.size() != 3) {
            state.SkipWithError("qndd did not serve");
            return;
        }
        const auto post =
            RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                              std::string(kPost, 'p'), P::Now(), static_cast<std::uint32_t>(getpid()));
        std::size_t written = 1500000;
        sender->write(post.data(), written);
        // What came is read (at the readers' pace) before the first command.
        std::this_thread::sleep_for(
            std::chrono::duration<double>(pace > 0 ? double(written) / pace + 0.1 : 0.1));
        const auto start = std::chrono::steady_clock::now();
        const auto seconds = [&] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        };
        double lastTrickle = 0;
        for (int round = 0; round < 20; ++round) {
            while (seconds() < 0.3 * round) {
                ::poll(nullptr, 0, 10);
                if (trickles && seconds() - lastTrickle >= 0.1 && written + 4096 < post.size()) {
                    sender->write(post.data() + written, 4096);
                    written += 4096;
                    lastTrickle = seconds();
                }
            }
            std::vector<double> sentAt;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                const std::string ticket = "t" + std::to_string(round) + "-" + std::to_string(i);
                readers[i]->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                                       CommandPost(std::to_string(getpid()) + "-reader" + std::to_string(i),
                                                   ticket, "Ping", "usb:/nowhere-" + ticket));
                sentAt.push_back(seconds());
            }
            for (std::size_t i = 0; i < readers.size(); ++i) {
                const std::string ticket = "t" + std::to_string(round) + "-" + std::to_string(i);
                const bool answered = reading[i]->answered(ticket, 30);
                const double wait = answered ? seconds() - sentAt[i] : 30;
                waits.push_back(wait);
                if (round == 0)
                    first = std::max(first, wait);
            }
        }
    }
    std::sort(waits.begin(), waits.end());
    state.counters["answer_worst_s"] = waits.empty() ? 0 : waits.back();
    state.counters["answer_p50_s"] = waits.empty() ? 0 : waits[waits.size() / 2];
    state.counters["first_s"] = first;
}

// Reads everything that comes on `fds` until stopped, counting the bytes of the first.
struct Drain
{
    explicit Drain(std::vector<int> fds) : fds(std::move(fds))
    {
        thread = std::thread([this] {
            std::vector<pollfd> waits;
            for (int fd : this->fds)
                waits.push_back({fd, POLLIN, 0});
            std::vector<char> chunk(1 << 20);
            while (!stop) {
                if (::poll(waits.data(), waits.size(), 50) <= 0)
                    continue;
                for (std::size_t i = 0; i < waits.size(); ++i) {
                    if ((waits[i].revents & POLLIN) == 0)
                        continue;
                    const ssize_t n = ::recv(waits[i].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (n > 0 && i == 0)
                        first += std::size_t(n);
                }
            }
        });
    }
    ~Drain()
    {
        stop = true;
        thread.join();
    }
    bool waitForFirst(std::size_t bytes) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (first < bytes) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    std::vector<int> fds;
    std::atomic<std::size_t> first{0};
    std::atomic<bool> stop{false};
    std::thread thread;
};

constexpr std::size_t kStalledBytes = 32u << 20;

// qndd's resident memory per byte posted: grown by, with everything queued for a reader that
// never reads, and still held once that reader has gone.
struct StalledGrowth
{
    double queued = 0;
    double afterDrop = 0;
};

// Posts `bytes` in posts of `size` from clients[0], beside a reader that never reads
// (clients[1]) and `readers` more that keep reading; the growth of qndd's resident memory per
// byte posted, once every post has come back to its sender (so each is queued for the stalled
// one), and once the stalled reader has closed its connection (its queue let go).
StalledGrowth GrowthPerPostedByte(benchmark::State& state, std::size_t size, int readers)
{
    RunningQndd hub;
    auto clients = hub.join(2 + readers, state);
    if (clients.empty())
        return {};
    // A small receive buffer, as a slow device on the network has: what waits, waits in qndd.
    const int small = 64 * 1024;
    ::setsockopt(clients[1]->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::vector<int> reading{clients[0]->fd()};
    for (int i = 0; i < readers; ++i)
        reading.push_back(clients[std::size_t(2 + i)]->fd());
    Drain drain(reading);
    const auto packet = RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage,
                                          std::string(size, 's'), 1700000000);
    const std::size_t posts = kStalledBytes / size;
    const pid_t qndd = hub.qndd.pid();
    const long long before = ResidentBytes(qndd);
    for (std::size_t i = 0; i < posts; ++i)
        clients[0]->send(packet);
    if (!drain.waitForFirst(posts * packet.size()))
        state.SkipWithError("the posts did not come back");
    const double posted = double(posts * size);
    StalledGrowth growth;
    growth.queued = double(ResidentBytes(qndd) - before) / posted;
    // The stalled reader goes: what qndd still holds once it has let go of that reader's queue
    // (it is back within a twentieth of what was queued) and its size has settled (the same for
    // a tenth of a second), or after ten seconds.
    ::shutdown(clients[1]->fd(), SHUT_RDWR);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    long long after = ResidentBytes(qndd);
    while (double(after - before) > posted / 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        after = ResidentBytes(qndd);
    }
    for (int same = 0; same < 5 && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const long long now = ResidentBytes(qndd);
        same = now == after ? same + 1 : 0;
        after = now;
    }
    growth.afterDrop = double(after - before) / posted;
    return growth;
}

void BM_StalledReaderMemory(benchmark::State& state)
{
    StalledGrowth growth;
    for (auto _ : state)
        growth = GrowthPerPostedByte(state, std::size_t(state.range(0)), 0);
    state.counters["rss_per_queued"] = growth.queued;
    state.counters["rss_after_drop"] = growth.afterDrop;
}

void BM_StalledReaderBesideReaders(benchmark::State& state)
{
    StalledGrowth growth;
    for (auto _ : state)
        growth = GrowthPerPostedByte(state, std::size_t(state.range(0)), 100);
    state.counters["rss_per_posted"] = growth.queued;
    state.counters["rss_after_drop"] = growth.afterDrop;
}

// The service with the test plug-in's instrument on the simulation bus, its plug-in running.
struct RunningInstrument
{
    RunningInstrument()
    {
        char name[] = "/tmp/qnd-bench-XXXXXX";
        folder = ::mkdtemp(name) ? name : "";
        ::chmod(folder.c_str(), 0755);
        bus = std::make_unique<QuenraDevice::Testing::UsbSimProcess>(QND_USBSIM_PATH, folder);
        if (!bus->ready())
            return;
        // The plug-in may run as another user: it must reach its lock, log and report folders.
        const std::string reports = folder + "/reports";
        ::mkdir(reports.c_str(), 0755);
        ::chmod(reports.c_str(), 01777);
        hub = std::make_unique<RunningQndd>(std::vector<std::string>{
            "QND_USB_SIM=" + bus->socket(), "QND_PLUGIN_PATH=" QND_TEST_PLUGIN_DIR,
            "QND_LOCK_DIR=" + folder + "/locks", "QND_LOG_DIR=" + folder + "/log",
            "QND_TEST_PLUGIN_REPORT=" + reports, "QND_LAUNCH_SETTLE=0.3", "QND_LAUNCH_VERIFY=0.7",
            std::string("QND_CONSOLE_USER=") + (::geteuid() == 0 ? "nobody" : "")});
        if (!hub->ready)
            return;
        auto [code, attached] = bus->attach("ColorTinto", "BENCH1");
        if (code != 0)
            return;
        path = attached;
        // This process's command launches the plug-in, and it stays this process's client, so
        // that the plug-in runs on between the commands measured (as beside any program that
        // uses the instrument); without a client it would end after each and start again. It
        // names the instrument's path, as `qnd send -p` does: by name alone it could reach the
        // daemon before the daemon has heard of the instrument just attached, be answered "no
        // such instrument", and leave every send measured starting the plug-in again. Only an
        // answer of the plug-in's makes this process its client.
        ::setenv("QND_HUB_PORT", std::to_string(hub->port).c_str(), 1);
        ::setenv("QND_CONFIG", "/dev/null", 1);
        QuenraDevice::Settings::Reload();
        // The process's center may still be on the hub of this benchmark's previous run, gone
        // now: what it sends there is answered as lost, and it reaches this hub once it has
        // reconnected.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        bool held = false;
        while (!held && std::chrono::steady_clock::now() < deadline) {
            const auto reply = QuenraDevice::Testing::Send("TestTinto", "Ping", {}, 15, path);
            held = reply.received && reply.code == 0;
            if (!held)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        running = held && send().first == 0;
    }
    ~RunningInstrument()
    {
        hub.reset();
        bus.reset();
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    std::pair<int, std::string> send() const { return send(path); }
    std::pair<int, std::string> send(const std::string& to) const
    {
        return QuenraDevice::Testing::RunProgram(
            Program("QND_BENCH_QND", QND_CLIENT_PATH), {"send", "-t", "15", "-p", to, "TestTinto", "Ping"},
            {"QND_HUB_PORT=" + std::to_string(hub->port), "QND_CONFIG=/dev/null",
             "QND_LOG_DIR=" + folder + "/client-log"});
    }
    std::string folder;
    std::unique_ptr<QuenraDevice::Testing::UsbSimProcess> bus;
    std::unique_ptr<RunningQndd> hub;
    std::string path;
    bool running = false;
};

void BM_QndSendToRunningInstrument(benchmark::State& state)
{
    RunningInstrument instrument;
    if (!instrument.running) {
        std::fprintf(stderr, "%s\n", instrument.hub ? instrument.hub->qndd.log().c_str() : "");
        state.SkipWithError("the instrument's plug-in did not answer");
        return;
    }
    for (auto _ : state)
        if (instrument.send().first != 0)
            state.SkipWithError("qnd send failed");
}

// Counts the packets that reach many connections, read on threads of their own (a share of the
// connections each, so that the reading keeps up with a hub that delivers a million posts a
// second): each connection's stream is cut at the packets' lengths (the marker form, as the hub
// writes to connections that sent version-3 packets).
class PacketCounter
{
public:
    static constexpr std::size_t kThreads = 4;

    explicit PacketCounter(const std::vector<std::unique_ptr<RawClient>>& clients)
    {
        for (const auto& client : clients)
            mStreams.push_back(Stream{client->fd()});
        for (std::size_t t = 0; t < kThreads; ++t)
            mThreads.emplace_back([this, t] { run(t); });
    }
    ~PacketCounter()
    {
        mStop = true;
        for (std::thread& thread : mThreads)
            thread.join();
    }
    std::size_t packets() const { return mPackets.load(); }
    // When the last packet came, in steady seconds.
    double lastAt() const { return mLastAt.load(); }

private:
    struct Stream
    {
        int fd;
        std::uint8_t header[8] = {};
        std::size_t headerHave = 0;
        std::size_t left = 0; // bytes of the current packet still to come
    };
    // Reads every kThreads-th stream from `first` on.
    void run(std::size_t first)
    {
        std::vector<pollfd> polls;
        std::vector<Stream*> streams;
        for (std::size_t i = first; i < mStreams.size(); i += kThreads) {
            polls.push_back(pollfd{mStreams[i].fd, POLLIN, 0});
            streams.push_back(&mStreams[i]);
        }
        std::vector<std::uint8_t> chunk(1 << 16);
        while (!mStop) {
            if (::poll(polls.data(), polls.size(), 50) <= 0)
                continue;
            for (std::size_t i = 0; i < polls.size(); ++i) {
                if ((polls[i].revents & POLLIN) == 0)
                    continue;
                const ssize_t n = ::recv(polls[i].fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                if (n > 0)
                    take(*streams[i], chunk.data(), std::size_t(n));
                else if (n == 0)
                    polls[i].fd = -1;
            }
        }
    }
    void take(Stream& stream, const std::uint8_t* bytes, std::size_t length)
    {
        std::size_t counted = 0;
        while (length > 0) {
            if (stream.left == 0) {
                const std::size_t part = std::min(length, sizeof stream.header - stream.headerHave);
                std::memcpy(stream.header + stream.headerHave, bytes, part);
                stream.headerHave += part;
                bytes += part;
                length -= part;
                if (stream.headerHave < sizeof stream.header)
                    continue;
                const std::uint32_t total = std::uint32_t(stream.header[4]) << 24 |
                                            std::uint32_t(stream.header[5]) << 16 |
                                            std::uint32_t(stream.header[6]) << 8 | stream.header[7];
                stream.left = total - sizeof stream.header;
                stream.headerHave = 0;
                ++counted;
                continue;
            }
            const std::size_t part = std::min(length, stream.left);
            stream.left -= part;
            bytes += part;
            length -= part;
        }
        if (counted != 0) {
            mPackets += counted;
            const double now =
                std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
            // The latest of the threads' last packets.
            for (double last = mLastAt.load(); last < now && !mLastAt.compare_exchange_weak(last, now);) {
            }
        }
    }

    std::vector<Stream> mStreams;
    std::atomic<std::size_t> mPackets{0};
    std::atomic<double> mLastAt{0};
    std::atomic<bool> mStop{false};
    std::vector<std::thread> mThreads;
};

// A number from the environment, or `fallback`.
double FromEnvironment(const char* variable, double fallback)
{
    const char* given = std::getenv(variable);
    return given && *given ? std::atof(given) : fallback;
}

// One user's 1,000 connections, of which 5 (QND_BENCH_SENDERS) each send 45 commands a second
// (QND_BENCH_COMMANDS_PER_SECOND) that name no instrument (the daemon answers each at once, 23)
// for QND_BENCH_SECONDS (10): the posts a second the hub delivered to them all
// (delivered_per_s: the commands to everyone, and each answer to whom it goes), the answers a
// second that reached their askers (answered_per_s), qndd's peak resident memory
// (peak_rss_mb), and how long after the last command the last post came (drain_s: a daemon
// that keeps up delivers within a moment; one that saturates falls behind the offered load).
void BM_OneUsersThousandConnections(benchmark::State& state)
{
    constexpr int kConnections = 1000;
    const int senders = std::max(1, int(FromEnvironment("QND_BENCH_SENDERS", 5)));
    const double perSecond = std::max(1.0, FromEnvironment("QND_BENCH_COMMANDS_PER_SECOND", 45));
    const double seconds = FromEnvironment("QND_BENCH_SECONDS", 10.0);
    double delivered = 0, answered = 0, peak = 0, drain = 0, reached = 0;
    for (auto _ : state) {
        RunningQndd hub({"QND_MAX_CLIENTS=2048", "QND_MAX_CLIENTS_PER_USER=2048"});
        if (!hub.ready) {
            state.SkipWithError("qndd did not start");
            return;
        }
        std::vector<std::unique_ptr<RawClient>> clients;
        std::vector<std::string> identifiers;
        for (int i = 0; i < kConnections; ++i) {
            identifiers.push_back(std::to_string(::getpid()) + "-many" + std::to_string(i));
            clients.push_back(std::make_unique<RawClient>(hub.port));
            clients.back()->sendAck(1, identifiers.back(), "many");
        }
        // Served once the last one's post is back to it.
        clients.back()->sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "joined");
        if (!RunningQndd::readUntil(*clients.back(), "joined")) {
            state.SkipWithError("qndd did not serve 1,000 connections of one user");
            return;
        }
        PacketCounter counter(clients);
        const auto start = std::chrono::steady_clock::now();
        const double startAt = std::chrono::duration<double>(start.time_since_epoch()).count();
        const auto period = std::chrono::duration<double>(1.0 / perSecond);
        const int rounds = int(seconds * perSecond);
        for (int round = 0; round < rounds; ++round) {
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(period * round));
            for (int s = 0; s < senders; ++s)
                clients[std::size_t(s)]->sendPacket(
                    3, P::kProtocolTypePost, P::kProtocolNotificationCommand,
                    CommandPost(identifiers[std::size_t(s)], "t" + std::to_string(round), "Ping", ""));
        }
        // Until nothing more comes for half a second.
        for (std::size_t last = ~std::size_t(0); counter.packets() != last;) {
            last = counter.packets();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        const double took = counter.lastAt() - startAt;
        drain = std::max(0.0, took - std::chrono::duration<double>(period * rounds).count());
        const double commands = double(rounds * senders);
        delivered = double(counter.packets()) / took;
        // Every command reaches all 1,000; what is left is the answers.
        answered = std::max(0.0, double(counter.packets()) - commands * kConnections) / took;
        peak = double(ResidentBytes(hub.qndd.pid(), "VmHWM:")) / 1e6;
        // What reached everyone of what was sent to everyone (1: nothing was dropped).
        reached = double(counter.packets()) / (commands * kConnections);
    }
    state.counters["delivered_per_s"] = delivered;
    state.counters["answer_posts_per_s"] = answered;
    state.counters["peak_rss_mb"] = peak;
    state.counters["drain_s"] = drain;
    state.counters["commands_reached"] = reached;
}

void BM_PluginLaunchToFirstAnswer(benchmark::State& state)
{
    RunningInstrument instrument;
    if (!instrument.running) {
        state.SkipWithError("the instrument's plug-in did not answer");
        return;
    }
    int serial = 0;
    for (auto _ : state) {
        const auto [code, path] = instrument.bus->attach("ColorTinto", "LAUNCH" + std::to_string(++serial));
        if (code != 0) {
            state.SkipWithError("the instrument could not be attached");
            break;
        }
        // Until the daemon has taken the arrival in, the command finds no instrument and
        // starts nothing: only the send that starts the plug-in is timed.
        for (int attempt = 0;; ++attempt) {
            const auto start = std::chrono::steady_clock::now();
            const bool answered = instrument.send(path).first == 0;
            if (answered) {
                state.SetIterationTime(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
                break;
            }
            if (attempt == 100) {
                state.SkipWithError("the new instrument's plug-in did not answer");
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

} // namespace

BENCHMARK(BM_LargePostQnddRelay)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeasurementPostQnddRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SmallPostQnddFanOut)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HugePostQnddCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HugeCommandBesideEcho)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StalledSendersReaders)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 2})
    ->Args({1, 2})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StalledReaderMemory)
    ->Arg(8193)
    ->Arg(16385)
    ->Arg(70000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StalledReaderBesideReaders)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QndSendToRunningInstrument)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneUsersThousandConnections)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PluginLaunchToFirstAnswer)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
