#pragma once

// Plain loopback sockets for the hub's benchmarks: blocking reads and writes, a listener on a
// free port, and a reader on a thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "QuenraDevice/Testing/LoopbackListener.h"
#include "QuenraDevice/Testing/RawClient.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Reads exactly `count` bytes from `fd` (blocking) into `buffer`; false when the peer went.
// `firstByte`, when given, is when the first of them came.
inline bool ReadExactly(int fd, std::vector<std::uint8_t>& buffer, std::size_t count,
                        std::chrono::steady_clock::time_point* firstByte = nullptr)
{
    buffer.resize(std::max(buffer.size(), count));
    std::size_t taken = 0;
    while (taken < count) {
        const ssize_t n = ::recv(fd, buffer.data() + taken, count - taken, 0);
        if (n <= 0)
            return false;
        if (taken == 0 && firstByte)
            *firstByte = std::chrono::steady_clock::now();
        taken += std::size_t(n);
    }
    return true;
}

inline bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t count)
{
    while (count > 0) {
        const ssize_t n = ::send(fd, bytes, count, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes += n;
        count -= std::size_t(n);
    }
    return true;
}

using Listener = LoopbackListener;

// A reader on a thread of its own that takes `count` bytes at a time and says when it has them
// (and when the first byte of the last came).
struct Reader
{
    Reader(int fd, std::size_t count) : fd(fd), count(count)
    {
        thread = std::thread([this] {
            std::vector<std::uint8_t> buffer;
            std::chrono::steady_clock::time_point first;
            while (ReadExactly(this->fd, buffer, this->count, &first)) {
                std::lock_guard<std::mutex> guard(mutex);
                ++done;
                lastFirstByte = first;
                changed.notify_all();
            }
        });
    }
    std::chrono::steady_clock::time_point firstByteOfLast()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return lastFirstByte;
    }
    ~Reader() { thread.join(); }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return done >= n; });
    }
    int fd;
    std::size_t count;
    std::mutex mutex;
    std::condition_variable changed;
    int done = 0;
    std::chrono::steady_clock::time_point lastFirstByte;
    std::thread thread;
};

inline double Microseconds(std::chrono::steady_clock::duration duration)
{
    return std::chrono::duration<double, std::micro>(duration).count();
}

// Adds the 50th and 99th percentiles of `samples` (microseconds) as counters.
inline void ReportPercentiles(benchmark::State& state, std::vector<double> samples, const std::string& prefix)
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

// One post until its sender has its own copy back (as a message: the hub takes responses only
// from the daemon and its plug-ins, and relays every kind alike) (p50_us, p99_us) and every receiver has it.
template <class Clients> void RelayLatency(benchmark::State& state, Clients& clients, std::size_t payload)
{
    const auto packet =
        RawClient::Packet(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                          std::string(payload, 'm'), 1700000000);
    std::vector<double> own;
    std::vector<double> all;
    for (auto _ : state) {
        const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
        clients[0]->send(packet);
        if (!clients[0]->receive())
            state.SkipWithError("a post did not arrive");
        own.push_back(Microseconds(std::chrono::steady_clock::now() - start));
        for (std::size_t i = 1; i < clients.size(); ++i)
            if (!clients[i]->receive())
                state.SkipWithError("a post did not arrive");
        all.push_back(Microseconds(std::chrono::steady_clock::now() - start));
    }
    ReportPercentiles(state, own, "");
    ReportPercentiles(state, all, "all_");
    state.SetBytesProcessed(state.iterations() * std::int64_t(clients.size() * packet.size()));
}

// Posts of `payload` bytes from `sender` (whose own copies come back) timed until `receiver`
// has read all of each (manual time); both are read on threads of their own and shut after.
// Where the time goes: when the sender's write of the post returned (sent_p50_us) and when
// the receiver had its first byte (first_byte_p50_us): a hub that stores a post before it
// forwards it gives the first byte only once the whole post is in.
inline void TimeLargePosts(benchmark::State& state, RawClient& sender, RawClient& receiver,
                           std::size_t payload)
{
    const auto packet =
        RawClient::Packet(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                          std::string(payload, 'd'), 1700000000);
    Reader receiving(receiver.fd(), packet.size());
    Reader own(sender.fd(), packet.size());
    int sent = 0;
    std::vector<double> written;
    std::vector<double> firstByte;
    std::vector<double> arrived;
    std::vector<double> ownBack;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        sender.send(packet);
        written.push_back(Microseconds(std::chrono::steady_clock::now() - start));
        ++sent;
        if (!receiving.waitFor(sent))
            state.SkipWithError("the post did not arrive");
        const auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        arrived.push_back(Microseconds(took));
        firstByte.push_back(Microseconds(receiving.firstByteOfLast() - start));
        own.waitFor(sent);
        ownBack.push_back(Microseconds(std::chrono::steady_clock::now() - start));
    }
    ReportPercentiles(state, written, "sent_");
    ReportPercentiles(state, firstByte, "first_byte_");
    // The mean is moved by one slow post on a loaded machine; the middle one is not.
    ReportPercentiles(state, arrived, "arrived_");
    ReportPercentiles(state, ownBack, "own_");
    // Wakes both readers with an end of stream.
    ::shutdown(sender.fd(), SHUT_RDWR);
    ::shutdown(receiver.fd(), SHUT_RDWR);
    state.SetBytesProcessed(state.iterations() * std::int64_t(packet.size()));
}

} // namespace bench
