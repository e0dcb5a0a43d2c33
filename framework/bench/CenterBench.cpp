// Round trips between processes: a command through the hub to a device process and its
// response back (two distributed centers), beside the hub's own relay round trip (a raw
// client's post relayed back to it) and a plain loopback TCP echo. Then a measurement response
// (about 9.6 KB) relayed by qndd to its sender and 10 other clients, beside a naive relay that
// copies each read to every connection (p50_us, p99_us: until the sender has its own copy;
// all_p50_us, all_p99_us: until every client has it).

#include "MeasurementPost.h"

#include "QuenraDevice/Testing/CenterTestSupport.h"
#include "QuenraDevice/Testing/LoopbackListener.h"
#include "QuenraDevice/Testing/QnddTestSupport.h"
#include "QuenraDevice/Testing/RawClient.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"

#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// One qndd and one device process for the whole run.
struct Setup
{
    QnddTestSupport::TestHub hub;
    std::unique_ptr<CenterTest::PeerProcess> device;
    bool ready = false;

    Setup()
    {
        if (!hub.ready())
            return;
        device = std::make_unique<CenterTest::PeerProcess>(
            std::vector<std::string>{CENTER_PEER_PATH, "device", "Bench"});
        ready = !device->waitFor("ready").empty() && CenterTest::WaitUntilCenterReady();
    }
    static Setup& Get()
    {
        static Setup setup;
        return setup;
    }
};

struct Answer
{
    std::string ticket;
    bool answered = false;
    static void Response(void* context, QNDeviceCommandResponseRef response)
    {
        auto* self = static_cast<Answer*>(context);
        const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
        if (ticket && self->ticket == ticket) {
            self->answered = true;
            QuenraDevice::RunLoop::Main().stop(); // the waiting runFor returns at once
        }
    }
};

void BM_CenterCommandResponse(benchmark::State& state)
{
    Setup& setup = Setup::Get();
    if (!setup.ready) {
        state.SkipWithError("no hub or no device process");
        return;
    }
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    Answer answer;
    QNDeviceCenterRegisterResponseObserver(center, &answer, nullptr, &Answer::Response);
    QNStringRef device = QNConstStringCreateWithCString("Bench");
    QNStringRef name = QNConstStringCreateWithCString("Status");
    for (auto _ : state) {
        QNDeviceCommandRef command = QNDeviceCommandCreate(name);
        QNDeviceCommandSetDeviceName(command, device);
        __QNDeviceCenterSendCommand(center, command);
        answer.ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        answer.answered = false;
        QNRelease(command);
        if (!answer.answered)
            QuenraDevice::RunLoop::Main().runFor(5.0);
        if (!answer.answered) {
            state.SkipWithError("no response");
            break;
        }
    }
    QNDeviceCenterUnregisterResponseObserver(center, &answer, nullptr);
}
// The hub rate-limits a client to 50 commands a second; stay within it.
BENCHMARK(BM_CenterCommandResponse)->Iterations(40)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One hop through the hub and back into the same center: a message this process posts to itself.
void BM_CenterSelfMessage(benchmark::State& state)
{
    Setup& setup = Setup::Get();
    if (!setup.ready) {
        state.SkipWithError("no hub");
        return;
    }
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    struct Seen
    {
        bool seen = false;
        static void Message(void* context, QNStringRef, QNStringRef)
        {
            static_cast<Seen*>(context)->seen = true;
            QuenraDevice::RunLoop::Main().stop();
        }
    } seen;
    QNStringRef name = QNConstStringCreateWithCString("BenchSelf");
    QNDeviceCenterRegisterMessageObserver(center, &seen, name, &Seen::Message);
    for (auto _ : state) {
        seen.seen = false;
        QNDeviceCenterPostSimpleMessage(center, name, name);
        if (!seen.seen)
            QuenraDevice::RunLoop::Main().runFor(5.0);
        if (!seen.seen) {
            state.SkipWithError("no relay");
            break;
        }
    }
    QNDeviceCenterUnregisterMessageObserver(center, &seen, name);
}
BENCHMARK(BM_CenterSelfMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_HubRelayRoundTrip(benchmark::State& state)
{
    Setup& setup = Setup::Get();
    if (!setup.ready) {
        state.SkipWithError("no hub");
        return;
    }
    RawClient raw(setup.hub.port());
    raw.sendAck(1, std::to_string(getpid()) + "-bench-raw", "bench");
    const std::string payload(200, 'x');
    for (auto _ : state) {
        raw.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, payload);
        for (;;) {
            std::unique_ptr<Protocol> packet = raw.receive(5.0);
            if (!packet) {
                state.SkipWithError("no relay");
                return;
            }
            if (packet->GetDataLength() == payload.size())
                break;
        }
    }
}
BENCHMARK(BM_HubRelayRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LoopbackEchoRoundTrip(benchmark::State& state)
{
    const LoopbackListener listener(1);
    std::thread echo([&listener] {
        const int fd = listener.accept();
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::close(fd);
    });
    RawClient client(listener.port());
    char buffer[232];
    std::memset(buffer, 'x', sizeof buffer);
    for (auto _ : state) {
        client.write(buffer, sizeof buffer);
        std::size_t got = 0;
        while (got < sizeof buffer) {
            const ssize_t n = ::recv(client.fd(), buffer + got, sizeof buffer - got, 0);
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    }
    client.close();
    echo.join();
}
BENCHMARK(BM_LoopbackEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// ---- A measurement post relayed to its sender and 10 receivers ----

constexpr int kReceivers = 10;

using Clock = std::chrono::steady_clock;

// Adds the 50th and 99th percentiles of `samples` (microseconds) as counters.
void ReportPercentiles(benchmark::State& state, std::vector<double> samples, const std::string& prefix)
{
    if (samples.empty())
        return;
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double fraction) {
        return samples[std::min(samples.size() - 1, std::size_t(fraction * double(samples.size())))];
    };
    state.counters[prefix + "p50_us"] = at(0.50);
    state.counters[prefix + "p99_us"] = at(0.99);
}

// The measurement response packet as the plug-in process `identifier` (of this process) sends
// it, answering the command of the client `addressee`: the hub relays it to that client's
// user, whose connections the receivers are.
std::vector<std::uint8_t> MeasurementPacket(const std::string& identifier, const std::string& addressee)
{
    QuenraDevice::HeldData payload =
        QuenraDevice::EncodePost(BenchPosts::MeasurementResponse(identifier, addressee));
    const std::string bytes(reinterpret_cast<const char*>(QNDataGetBytes(payload.get())),
                            std::size_t(QNDataGetLength(payload.get())));
    return RawClient::Packet(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, bytes,
                             Protocol::Now(), static_cast<std::uint32_t>(getpid()));
}

// The sender sends; the time until its own copy is back is the sample; every receiver then
// reads its copy.
void RelayLoop(benchmark::State& state, RawClient& sender, std::vector<std::unique_ptr<RawClient>>& receivers,
               const std::vector<std::uint8_t>& packet)
{
    std::vector<double> own, all;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        sender.send(packet);
        if (!sender.receive()) {
            state.SkipWithError("the post did not come back");
            return;
        }
        own.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        for (auto& receiver : receivers)
            if (!receiver->receive()) {
                state.SkipWithError("a receiver did not get the post");
                return;
            }
        all.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    ReportPercentiles(state, own, "");
    ReportPercentiles(state, all, "all_");
    state.counters["post_bytes"] = double(packet.size());
}

void BM_MeasurementPostRelayQndd(benchmark::State& state)
{
    // A hub of its own: only qndd's own center and these clients are on it. QND_BENCH_QNDD runs
    // another build's qndd-test-hub in its place (to set two builds side by side).
    const char* other = std::getenv("QND_BENCH_QNDD");
    static QnddTestSupport::TestHub hub({}, other ? other : QNDD_PATH);
    if (!hub.ready()) {
        state.SkipWithError("no hub");
        return;
    }
    const std::string identifier = std::to_string(getpid()) + "-bench-plugin";
    RawClient sender(hub.port());
    sender.sendAck(2, identifier, "usb:/1-1.4"); // a plug-in: it may post responses
    std::vector<std::unique_ptr<RawClient>> receivers;
    for (int i = 0; i < kReceivers; ++i) {
        receivers.push_back(std::make_unique<RawClient>(hub.port()));
        receivers.back()->sendAck(1, std::to_string(getpid()) + "-bench-" + std::to_string(i), "bench");
    }
    // Every client has acknowledged once the sender's own post comes back to each.
    const std::vector<std::uint8_t> packet =
        MeasurementPacket(identifier, std::to_string(getpid()) + "-bench-0");
    const auto settled = [&] {
        sender.send(packet);
        for (;;) {
            std::unique_ptr<Protocol> back = sender.receive(5.0);
            if (!back)
                return false;
            if (back->GetType() == Protocol::kProtocolTypePost && back->GetProcessID() != 0)
                return true;
        }
    };
    bool ready = false;
    for (int attempt = 0; attempt < 50 && !ready; ++attempt)
        ready = settled();
    // Receivers drain what the settling relayed to them.
    for (auto& receiver : receivers)
        while (receiver->receive(0.2)) {
        }
    if (!ready) {
        state.SkipWithError("the hub did not relay the sender's posts");
        return;
    }
    RelayLoop(state, sender, receivers, packet);
}
BENCHMARK(BM_MeasurementPostRelayQndd)->UseRealTime()->Unit(benchmark::kMicrosecond);

// What a relay costs at least: each read copied at once to every connection, the sender's first.
struct NaiveRelay
{
    explicit NaiveRelay(int count)
    {
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<RawClient>(listener.port()));
            fds.push_back(listener.accept());
        }
        thread = std::thread([this] {
            std::vector<pollfd> polled;
            for (int fd : fds)
                polled.push_back({fd, POLLIN, 0});
            std::vector<std::uint8_t> chunk(1 << 16);
            for (;;) {
                if (::poll(polled.data(), polled.size(), -1) < 0)
                    return;
                for (std::size_t i = 0; i < polled.size(); ++i) {
                    if (!(polled[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    const ssize_t n = ::recv(polled[i].fd, chunk.data(), chunk.size(), 0);
                    if (n <= 0)
                        return;
                    for (std::size_t j = 0; j < polled.size(); ++j) {
                        const int to = polled[(i + j) % polled.size()].fd;
                        for (ssize_t sent = 0; sent < n;) {
                            const ssize_t m =
                                ::send(to, chunk.data() + sent, std::size_t(n - sent), MSG_NOSIGNAL);
                            if (m <= 0)
                                break;
                            sent += m;
                        }
                    }
                }
            }
        });
    }
    ~NaiveRelay()
    {
        clients.clear(); // the relay's reads end
        thread.join();
        for (int fd : fds)
            ::close(fd);
    }
    const LoopbackListener listener;
    std::vector<int> fds;
    std::vector<std::unique_ptr<RawClient>> clients;
    std::thread thread;
};

void BM_MeasurementPostRelayNaive(benchmark::State& state)
{
    NaiveRelay relay(kReceivers + 1);
    std::unique_ptr<RawClient> sender = std::move(relay.clients.front());
    std::vector<std::unique_ptr<RawClient>> receivers;
    for (std::size_t i = 1; i < relay.clients.size(); ++i)
        receivers.push_back(std::move(relay.clients[i]));
    RelayLoop(state, *sender, receivers,
              MeasurementPacket(std::to_string(getpid()) + "-bench-plugin", "1-bench-client"));
    sender.reset();
    receivers.clear();
}
BENCHMARK(BM_MeasurementPostRelayNaive)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
