// What one user's many slow readers cost everyone else, through a running qndd (the one named
// on the command line, so that two builds can be measured alike): 250 connections of root that
// read a trickle (4 KiB each a tenth of a second) while root posts 1 MiB messages at its byte
// share, beside another user (uid 12345, which needs root) that posts a small message every
// 20 ms and waits for it back. Prints the other user's worst round trip, the peak of the
// kernel's TCP memory above what it held before (all sockets of the machine, from
// /proc/net/sockstat), qndd's peak resident memory and how many readers qndd dropped.
//
//   hub_slow_readers_probe QNDD [SECONDS]

#include "OtherUser.h"

#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RawClient.h"

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using P = Protocol;

constexpr int kReaders = 250;
constexpr std::size_t kPost = 1024 * 1024;
constexpr int kPostsPerSecond = 16;

// The kernel's TCP memory, in bytes (its pages, all sockets).
long long KernelTcpBytes()
{
    std::ifstream stat("/proc/net/sockstat");
    for (std::string line; std::getline(stat, line);) {
        if (line.rfind("TCP:", 0) != 0)
            continue;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            if (word == "mem") {
                long long pages = 0;
                words >> pages;
                return pages * ::sysconf(_SC_PAGESIZE);
            }
    }
    return 0;
}

// A figure of a process's status (kB), in bytes.
long long StatusBytes(pid_t pid, const std::string& name)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::atoll(line.c_str() + name.size() + 1) * 1024;
    return 0;
}

// Posts small messages and waits for each to come back (reading past the large ones),
// until told to stop; tells the worst round trip in seconds, then how many came back.
int Echo(OtherUser& self, int port)
{
    RawClient client(port);
    if (!client.connected())
        return 3;
    double worst = 0;
    int answered = 0;
    for (int i = 0; !self.stopRequested(); ++i) {
        const std::string text = "echo " + std::to_string(i);
        const auto sent = Clock::now();
        client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, text);
        for (;;) {
            auto packet = client.receive(30);
            if (!packet) {
                self.tell("lost " + std::to_string(answered));
                return 0;
            }
            if (packet->GetType() == P::kProtocolTypePost && packet->GetDataLength() == text.size() &&
                std::string(reinterpret_cast<const char*>(packet->GetData()), text.size()) == text)
                break;
        }
        worst = std::max(worst, std::chrono::duration<double>(Clock::now() - sent).count());
        ++answered;
        std::this_thread::sleep_until(sent + std::chrono::milliseconds(20));
    }
    self.tell(std::to_string(worst) + " " + std::to_string(answered));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s QNDD [SECONDS]\n", argv[0]);
        return 64;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20.0;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    const int port = FreeLoopbackPort();
    QnddProcess qndd(argv[1], port, {"QND_LOG_LEVEL=error"});
    if (!qndd.waitUntilListening(port)) {
        std::fprintf(stderr, "qndd did not listen\n");
        return 1;
    }
    const long long kernelBefore = KernelTcpBytes();

    std::vector<std::unique_ptr<RawClient>> readers;
    for (int i = 0; i < kReaders; ++i) {
        readers.push_back(std::make_unique<RawClient>(port));
        // A small receive buffer of its own, as a slow device on the network has.
        const int small = 64 * 1024;
        ::setsockopt(readers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    RawClient poster(port);
    OtherUser other([port](OtherUser& self) { return Echo(self, port); });

    std::atomic<bool> running{true};
    std::thread trickle([&] {
        char chunk[4096];
        while (running) {
            for (const auto& reader : readers)
                (void)::recv(reader->fd(), chunk, sizeof chunk, MSG_DONTWAIT);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::thread drain([&] {
        char chunk[65536];
        while (running) {
            pollfd p{poster.fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(poster.fd(), chunk, sizeof chunk, 0) <= 0)
                return;
        }
    });
    long long kernelPeak = 0;
    std::thread sampler([&] {
        while (running) {
            kernelPeak = std::max(kernelPeak, KernelTcpBytes() - kernelBefore);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const std::vector<std::uint8_t> post = RawClient::Packet(
        3, P::kProtocolTypePost, P::kProtocolNotificationMessage, std::string(kPost, 'r'), 0);
    const auto start = Clock::now();
    auto next = start;
    while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
        poster.write(post.data(), post.size());
        next += std::chrono::microseconds(1000000 / kPostsPerSecond);
        std::this_thread::sleep_until(next);
    }
    other.stop();
    const std::string echo = other.readLine(60);
    running = false;
    trickle.join();
    drain.join();
    sampler.join();
    // What the kernel still holds for a dropped reader is its own: qndd's log says whom it dropped.
    const std::string log = qndd.log();
    int dropped = 0;
    for (std::size_t at = log.find("dropping client"); at != std::string::npos;
         at = log.find("dropping client", at + 1))
        ++dropped;
    std::printf("worst_round_trip_s_and_echoes %s\nkernel_tcp_peak_MB %.1f\nqndd_peak_MB %.1f\n"
                "readers_dropped %d of %d\n",
                echo.c_str(), double(kernelPeak) / 1e6, double(StatusBytes(qndd.pid(), "VmHWM")) / 1e6,
                dropped, kReaders);
    return 0;
}
