// The hub's cost as a ratio: a post relayed through a running hub to 1, 10 and 100
// clients, beside a plain loopback TCP round trip between two sockets in the same run.
// Latency: one post until the sender has its own relayed copy back (p50_us, p99_us), and
// until every client has it (all_p50_us, all_p99_us). Throughput: 64 posts in one write.
// The posts this service exists to carry, in the same run: a 9.6 KB measurement post
// relayed to its sender and 10 receivers beside a naive relay (one thread that reads a
// whole packet and writes it to every connection) and a raw round trip of the same bytes;
// a 4 MiB post relayed to one receiver beside a plain loopback TCP copy of as many bytes and a
// minimal relay that passes it on in pieces (on one thread, and on two: one reads, one writes).

#include "BenchSockets.h"
#include "HubFixture.h"
#include "PeerIdentity.h"
#include "QuenraDevice/Testing/RawClient.h"

#include "QuenraDevice/QNLog.h"

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using bench::Listener;
using bench::Microseconds;
using bench::Reader;
using bench::ReadExactly;
using bench::RelayLatency;
using bench::ReportPercentiles;
using bench::WriteAll;

constexpr std::size_t kPayload = 256;
constexpr int kBatch = 64;
// A response of 20 measurements (spectral and Lab) as the framework's coder writes it.
constexpr std::size_t kMeasurementPost = 9600;
constexpr int kMeasurementReceivers = 10;
constexpr std::size_t kLargePost = 4u << 20;

using Clock = std::chrono::steady_clock;

struct Quiet
{
    Quiet()
    {
        QNLogSetOutputFile("/dev/null");
        QNLogSetLevel(kQNLogLevelError);
        // A thousand connections hold two thousand descriptors here.
        rlimit files{};
        if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
            files.rlim_cur = files.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
    }
} gQuiet;

// The benchmarks post as one user far beyond any user's share: measured without it.
HubOptions Unshared()
{
    HubOptions options = Hub::Options();
    options.userCommandsPerSecond = 0;
    options.userPostsPerSecond = 0;
    options.userPostBytesPerSecond = 0;
    options.userQueueLimit = 0;
    return options;
}

// A hub with `count` acknowledged version-3 clients.
struct RunningHub
{
    explicit RunningHub(int count)
    {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(hub.port()));
            clients.back()->sendAck(1, "bench-" + std::to_string(i), "bench");
        }
        hub.waitForClients(std::size_t(count));
        // One post from each settles the acknowledgements and every client's form.
        for (auto& client : clients)
            client->sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                               "warm");
        for (auto& client : clients)
            for (int i = 0; i < count; ++i)
                client->receive();
    }
    Hub hub{Unshared()};
    std::vector<std::unique_ptr<RawClient>> clients;
};

void BM_HubRelayLatency(benchmark::State& state)
{
    const int count = int(state.range(0));
    RunningHub running(count);
    RelayLatency(state, running.clients, kPayload);
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_HubRelayThroughput(benchmark::State& state)
{
    const int count = int(state.range(0));
    RunningHub running(count);
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < kBatch; ++i) {
        const auto packet =
            RawClient::Packet(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                              std::string(kPayload, 'p'), 1700000000);
        batch.insert(batch.end(), packet.begin(), packet.end());
    }
    for (auto _ : state) {
        running.clients[0]->send(batch);
        for (auto& client : running.clients) {
            for (int i = 0; i < kBatch; ++i) {
                if (!client->receive())
                    state.SkipWithError("a post did not arrive");
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * count * kBatch);
}

// Two loopback sockets, the far one echoing on a thread of its own, as the hub runs on its own.
struct Echo
{
    Echo()
    {
        const Listener listener;
        client = std::make_unique<RawClient>(listener.port());
        const int far = listener.accept();
        thread = std::thread([far] {
            std::uint8_t chunk[65536];
            for (;;) {
                const ssize_t n = ::recv(far, chunk, sizeof chunk, 0);
                if (n <= 0)
                    break;
                ::send(far, chunk, std::size_t(n), MSG_NOSIGNAL);
            }
            ::close(far);
        });
    }
    ~Echo()
    {
        client->close();
        thread.join();
    }
    std::unique_ptr<RawClient> client;
    std::thread thread;
};

void BM_LoopbackRoundTripLatency(benchmark::State& state)
{
    Echo echo;
    const auto packet =
        RawClient::Packet(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                          std::string(kPayload, 'p'), 1700000000);
    std::vector<double> samples;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        echo.client->send(packet);
        if (!echo.client->receive())
            state.SkipWithError("the echo did not arrive");
        samples.push_back(Microseconds(Clock::now() - start));
    }
    ReportPercentiles(state, samples, "");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t(packet.size()));
}

void BM_LoopbackRoundTripThroughput(benchmark::State& state)
{
    Echo echo;
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < kBatch; ++i) {
        const auto packet =
            RawClient::Packet(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                              std::string(kPayload, 'p'), 1700000000);
        batch.insert(batch.end(), packet.begin(), packet.end());
    }
    for (auto _ : state) {
        echo.client->send(batch);
        for (int i = 0; i < kBatch; ++i) {
            if (!echo.client->receive())
                state.SkipWithError("the echo did not arrive");
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Loopback connections whose both ends this process holds.
struct Connections
{
    explicit Connections(int count)
    {
        for (int i = 0; i < count; ++i)
            open();
    }
    ~Connections()
    {
        for (int fd : fds)
            ::close(fd);
    }
    // Opens one more; answers the accepted end.
    int open()
    {
        auto client = std::make_unique<RawClient>(listener.port());
        const int accepted = listener.accept();
        fds.push_back(accepted);
        clients.push_back(std::move(client));
        return accepted;
    }
    Listener listener;
    std::vector<int> fds;
    std::vector<std::unique_ptr<RawClient>> clients;
};

// What verifying one acknowledgement costs the hub with `connections` open, all held by the
// acknowledging process: finding the peer's socket and checking that the process holds it.
// Second argument 0: the proc net tables and a full read of the process's descriptors (as the
// hub did before), 1: the kernel's socket diagnostics and the descriptor index.
void BM_AcknowledgementCost(benchmark::State& state)
{
    const bool fast = state.range(1) != 0;
    Connections connections(int(state.range(0)));
    PeerIdentity identity(fast ? "/proc" : "/proc/", fast);
    const int self = int(::getpid());
    for (auto _ : state) {
        state.PauseTiming();
        const int accepted = connections.open();
        state.ResumeTiming();
        const auto peer = identity.findPeerSocket(accepted);
        if (!peer || !identity.processHoldsSocket(self, peer->inode))
            state.SkipWithError("the peer was not found");
    }
}

// The whole length a version-3 packet's header announces.
std::size_t PacketLength(const std::vector<std::uint8_t>& header)
{
    return std::size_t(header[4]) << 24 | std::size_t(header[5]) << 16 | std::size_t(header[6]) << 8 |
           header[7];
}

// What a relay must do at the least, naively: one thread waits on every connection, reads a
// whole version-3 packet into a fresh buffer and writes it to every connection, the sender first.
struct NaiveRelay
{
    explicit NaiveRelay(int count)
    {
        Listener listener;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(listener.port()));
            far.push_back(listener.accept());
        }
        ::pipe2(stop, O_CLOEXEC);
        thread = std::thread([this] { run(); });
    }
    ~NaiveRelay()
    {
        ::write(stop[1], "x", 1);
        thread.join();
        for (int fd : far)
            ::close(fd);
        ::close(stop[0]);
        ::close(stop[1]);
    }
    void run()
    {
        std::vector<pollfd> waits;
        for (int fd : far)
            waits.push_back(pollfd{fd, POLLIN, 0});
        waits.push_back(pollfd{stop[0], POLLIN, 0});
        for (;;) {
            if (::poll(waits.data(), waits.size(), -1) <= 0 || waits.back().revents != 0)
                return;
            for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
                if (waits[i].revents == 0)
                    continue;
                std::vector<std::uint8_t> packet;
                if (!ReadExactly(far[i], packet, 8))
                    return;
                const std::size_t length = PacketLength(packet);
                std::vector<std::uint8_t> rest;
                if (length < 8 || !ReadExactly(far[i], rest, length - 8))
                    return;
                packet.insert(packet.end(), rest.begin(), rest.begin() + long(length - 8));
                WriteAll(far[i], packet.data(), packet.size());
                for (std::size_t j = 0; j < far.size(); ++j)
                    if (j != i)
                        WriteAll(far[j], packet.data(), packet.size());
            }
        }
    }
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<int> far;
    int stop[2] = {-1, -1};
    std::thread thread;
};

void BM_MeasurementPostHubRelay(benchmark::State& state)
{
    RunningHub running(kMeasurementReceivers + 1);
    RelayLatency(state, running.clients, kMeasurementPost);
}

void BM_MeasurementPostNaiveRelay(benchmark::State& state)
{
    NaiveRelay relay(kMeasurementReceivers + 1);
    RelayLatency(state, relay.clients, kMeasurementPost);
}

void BM_MeasurementPostRoundTrip(benchmark::State& state)
{
    Echo echo;
    std::vector<RawClient*> clients{echo.client.get()};
    RelayLatency(state, clients, kMeasurementPost);
}

// What relaying a large post costs at the least on this machine: a version-3 packet is read from
// its sender a piece at a time (at most what the hub reads in a turn), each piece is written to
// the receiver as it comes, and the whole packet back to its sender after. With one thread, as
// the hub does it; with two, one reads while the other writes. Their distance from a plain TCP
// copy is the floor of such a relay; the hub's distance from them is the hub's own cost.
struct PieceRelay
{
    explicit PieceRelay(bool readerThread) : twoThreads(readerThread)
    {
        const Listener listener;
        for (int i = 0; i < 2; ++i) {
            clients.push_back(std::make_unique<RawClient>(listener.port()));
            far.push_back(listener.accept());
        }
        thread = std::thread([this] { send(); });
        if (twoThreads)
            reader = std::thread([this] { read(); });
    }
    ~PieceRelay()
    {
        for (int fd : far)
            ::shutdown(fd, SHUT_RDWR);
        {
            const std::lock_guard<std::mutex> guard(mutex);
            ended = true;
            changed.notify_all();
        }
        thread.join();
        if (reader.joinable())
            reader.join();
        for (int fd : far)
            ::close(fd);
    }
    static constexpr std::size_t kPiece = 1024 * 1024;
    // Reads one packet's header; its whole length, 0 when the sender went.
    std::size_t readHeader()
    {
        if (!ReadExactly(far[0], packet, 8))
            return 0;
        const std::size_t length = PacketLength(packet);
        if (length < 8)
            return 0;
        packet.resize(std::max(packet.size(), length));
        return length;
    }
    // The next piece of the packet into `packet` at `have`; 0 when the sender went.
    std::size_t readPiece(std::size_t have, std::size_t length)
    {
        const ssize_t n = ::recv(far[0], packet.data() + have, std::min(length - have, kPiece), 0);
        return n > 0 ? std::size_t(n) : 0;
    }
    // The second thread: reads each packet while the first writes what came of it.
    void read()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                changed.wait(lock, [&] { return ended || length == 0; });
                if (ended)
                    return;
            }
            const std::size_t whole = readHeader();
            std::size_t have = 8;
            publish(whole, have);
            while (whole != 0 && have < whole) {
                const std::size_t n = readPiece(have, whole);
                if (n == 0)
                    break;
                have += n;
                publish(whole, have);
            }
            if (whole == 0 || have < whole) {
                const std::lock_guard<std::mutex> guard(mutex);
                ended = true;
                changed.notify_all();
                return;
            }
        }
    }
    void publish(std::size_t whole, std::size_t have)
    {
        const std::lock_guard<std::mutex> guard(mutex);
        length = whole;
        arrived = have;
        ended = ended || whole == 0;
        changed.notify_all();
    }
    void send()
    {
        for (;;) {
            std::size_t whole = 0;
            std::size_t sent = 0;
            if (!twoThreads) {
                whole = readHeader();
                if (whole == 0 || !WriteAll(far[1], packet.data(), 8))
                    return;
                for (sent = 8; sent < whole;) {
                    const std::size_t n = readPiece(sent, whole);
                    if (n == 0 || !WriteAll(far[1], packet.data() + sent, n))
                        return;
                    sent += n;
                }
            } else {
                for (;;) {
                    std::size_t have = 0;
                    {
                        std::unique_lock<std::mutex> lock(mutex);
                        changed.wait(lock, [&] { return ended || (length != 0 && arrived > sent); });
                        if (ended)
                            return;
                        whole = length;
                        have = arrived;
                    }
                    if (!WriteAll(far[1], packet.data() + sent, have - sent))
                        return;
                    sent = have;
                    if (sent == whole)
                        break;
                }
            }
            if (!WriteAll(far[0], packet.data(), whole))
                return;
            const std::lock_guard<std::mutex> guard(mutex);
            length = arrived = 0;
            changed.notify_all();
        }
    }
    const bool twoThreads;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<int> far;
    std::vector<std::uint8_t> packet;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t length = 0;  // of the packet being read (0: none yet), under mutex
    std::size_t arrived = 0; // bytes of it read, under mutex
    bool ended = false;      // under mutex
    std::thread thread;
    std::thread reader;
};

// Argument: the relay's threads.
void BM_LargePostPieceRelay(benchmark::State& state)
{
    PieceRelay relay(state.range(0) == 2);
    bench::TimeLargePosts(state, *relay.clients[0], *relay.clients[1], kLargePost);
}

// A 4 MiB post from its sender until its receiver has read all of it.
void BM_LargePostHubRelay(benchmark::State& state)
{
    RunningHub running(2);
    bench::TimeLargePosts(state, *running.clients[0], *running.clients[1], kLargePost);
}

// The same bytes through one plain loopback TCP connection, read on a thread of its own.
void BM_LargePostTcpCopy(benchmark::State& state)
{
    Listener listener;
    RawClient sender(listener.port());
    const int far = listener.accept();
    const std::size_t size = kLargePost + 32;
    const std::vector<std::uint8_t> bytes(size, 'd');
    int sent = 0;
    std::vector<double> arrived;
    {
        Reader reader(far, size);
        for (auto _ : state) {
            const Clock::time_point start = Clock::now();
            sender.send(bytes);
            ++sent;
            if (!reader.waitFor(sent))
                state.SkipWithError("the bytes did not arrive");
            const auto took = Clock::now() - start;
            state.SetIterationTime(std::chrono::duration<double>(took).count());
            arrived.push_back(Microseconds(took));
        }
        ::shutdown(sender.fd(), SHUT_RDWR);
    }
    ReportPercentiles(state, arrived, "arrived_");
    ::close(far);
    state.SetBytesProcessed(state.iterations() * std::int64_t(size));
}

} // namespace

BENCHMARK(BM_AcknowledgementCost)
    ->Args({10, 0})
    ->Args({10, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(50)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoopbackRoundTripLatency)->UseRealTime();
BENCHMARK(BM_HubRelayLatency)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_LoopbackRoundTripThroughput)->UseRealTime();
BENCHMARK(BM_HubRelayThroughput)->Arg(1)->Arg(10)->Arg(100)->UseRealTime();
BENCHMARK(BM_MeasurementPostRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasurementPostNaiveRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasurementPostHubRelay)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LargePostTcpCopy)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargePostPieceRelay)->Arg(1)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LargePostHubRelay)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
