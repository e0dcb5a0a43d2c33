// Round trips between processes: a command through the hub to a device process and its
// response back (two distributed centers), beside the hub's own relay round trip (a raw
// client's post relayed back to it) and a plain loopback TCP echo.

#include "QuenraDevice/Testing/CenterTestSupport.h"
#include "QuenraDevice/Testing/QnddTestSupport.h"
#include "QuenraDevice/Testing/RawClient.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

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
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    ::listen(listener, 1);
    std::thread echo([listener] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            ::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        ::close(fd);
    });
    RawClient client(ntohs(address.sin_port));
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
    ::close(listener);
}
BENCHMARK(BM_LoopbackEchoRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
