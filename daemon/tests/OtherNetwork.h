#pragma once

// Another host on an IPv6 network of its own: a network namespace joined to this one by a
// pair of virtual interfaces, this end at ADDRESS::1 and the other host holding several
// addresses of the same /64 (or of several /64s of one /48, as if the namespace were a site of
// several networks), from which connections to this host are made. Needs root and `ip`
// (iproute2); `reason()` says why there is none.

#include "QuenraDevice/Testing/NetworkNamespace.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class OtherNetwork
{
public:
    // `addresses` addresses on the other host, all in one /64, or taken in turn from
    // `networks` /64s; the last `inAnotherSite` of them in a /48 of another site.
    explicit OtherNetwork(int addresses, int networks = 1, int inAnotherSite = 0)
    {
        for (const char* candidate : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
            if (::access(candidate, X_OK) == 0) {
                mIp = candidate;
                break;
            }
        if (mIp.empty()) {
            mReason = "the ip program (iproute2) is not installed";
            return;
        }
        if (!mSpace.ready()) {
            mReason = mSpace.reason();
            return;
        }
        // Names and a network of this process's own, so that runs side by side never meet.
        const unsigned pid = static_cast<unsigned>(::getpid());
        mHere = "qndv" + std::to_string(pid) + "a";
        const std::string there = "qndv" + std::to_string(pid) + "b";
        char site[64], otherSite[64];
        std::snprintf(site, sizeof site, "fd51:%x:%x:", (pid >> 16) & 0xFFFF, pid & 0xFFFF);
        std::snprintf(otherSite, sizeof otherSite, "fd51:%x:%x:", (pid >> 16) & 0xFFFF, (pid & 0xFFFF) ^ 1);
        mHostAddress = std::string(site) + "1::1";
        const std::string holder = std::to_string(mSpace.holder());
        const std::string inThere = mSpace.path();
        std::vector<std::vector<std::string>> steps = {
            {"link", "add", mHere, "type", "veth", "peer", "name", there},
            {"link", "set", there, "netns", holder},
            {"-6", "addr", "add", mHostAddress + "/48", "dev", mHere, "nodad"},
            {"link", "set", mHere, "up"},
        };
        if (inAnotherSite > 0)
            steps.push_back({"-6", "addr", "add", std::string(otherSite) + "1::1/48", "dev", mHere, "nodad"});
        if (!run(steps, ""))
            return;
        steps = {{"link", "set", "lo", "up"}, {"link", "set", there, "up"}};
        for (int i = 0; i < addresses; ++i) {
            // Made up as a host makes up its own: far apart within the /64.
            char groups[48];
            std::snprintf(groups, sizeof groups, "%x:%x:%x:beef:%x", 1u + unsigned(i % networks),
                          (0x1000u + unsigned(i) * 0x1111u) & 0xFFFFu, unsigned(i) * 7u + 1u,
                          unsigned(i) + 2u);
            const std::string text =
                (i >= addresses - inAnotherSite ? otherSite : site) + std::string(groups);
            mPeerAddresses.push_back(text);
            // On the /48 (every network of the site on the one link), so that no route is needed.
            steps.push_back({"-6", "addr", "add", text + "/48", "dev", there, "nodad"});
        }
        run(steps, inThere);
    }
    ~OtherNetwork()
    {
        // Deleting one end of the pair deletes both, at once.
        if (mLinked)
            runOne({"link", "del", mHere}, "");
    }
    OtherNetwork(const OtherNetwork&) = delete;
    OtherNetwork& operator=(const OtherNetwork&) = delete;

    bool ready() const { return mReason.empty(); }
    const std::string& reason() const { return mReason; }
    // This host's address as the other host reaches it.
    const std::string& hostAddress() const { return mHostAddress; }
    const std::vector<std::string>& peerAddresses() const { return mPeerAddresses; }

    // A connection from the other host's address `from` to `port` on this host; -1 when none.
    // Made on a thread of its own that enters the namespace: the process's other threads (and
    // what the kernel tells it of its own sockets) stay on this host.
    int connectFrom(const std::string& from, int port) const
    {
        int made = -1;
        const std::string space = mSpace.path();
        std::thread([&] {
            const int there = ::open(space.c_str(), O_RDONLY | O_CLOEXEC);
            if (there < 0 || ::setns(there, CLONE_NEWNET) != 0) {
                if (there >= 0)
                    ::close(there);
                return;
            }
            ::close(there);
            const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in6 local{}, remote{};
            local.sin6_family = remote.sin6_family = AF_INET6;
            remote.sin6_port = htons(static_cast<std::uint16_t>(port));
            if (fd >= 0 && ::inet_pton(AF_INET6, from.c_str(), &local.sin6_addr) == 1 &&
                ::inet_pton(AF_INET6, mHostAddress.c_str(), &remote.sin6_addr) == 1 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0)
                made = fd;
            else if (fd >= 0)
                ::close(fd);
        }).join();
        return made;
    }

private:
    bool run(const std::vector<std::vector<std::string>>& steps, const std::string& space)
    {
        for (const auto& step : steps) {
            if (!runOne(step, space)) {
                mReason = "cannot make an IPv6 network namespace here (ip " + step[0] + " " + step[1] + " " +
                          step[2] + " failed)";
                return false;
            }
            mLinked = true;
        }
        return true;
    }
    // Runs `ip` with `arguments`, in the namespace at `space` when given (the child makes only
    // async-signal-safe calls).
    bool runOne(const std::vector<std::string>& arguments, const std::string& space) const
    {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(mIp.c_str()));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            if (!space.empty()) {
                const int there = ::open(space.c_str(), O_RDONLY);
                if (there < 0 || ::setns(there, CLONE_NEWNET) != 0)
                    _exit(126);
            }
            const int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execv(mIp.c_str(), argv.data());
            _exit(127);
        }
        int status = 0;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0;
    }

    QuenraDevice::Testing::NetworkNamespace mSpace;
    std::string mIp;
    std::string mHere;
    std::string mHostAddress;
    std::vector<std::string> mPeerAddresses;
    std::string mReason;
    bool mLinked = false;
};

// A connection's descriptor, closed with the object.
struct Connection
{
    explicit Connection(int descriptor) : fd(descriptor) {}
    ~Connection()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    void write(const std::uint8_t* bytes, std::size_t length) const
    {
        while (length > 0) {
            const ssize_t n = ::send(fd, bytes, length, MSG_NOSIGNAL);
            if (n <= 0)
                return;
            bytes += n;
            length -= std::size_t(n);
        }
    }
    // True when the hub closed it within `seconds` (what it sent before is read and dropped).
    bool closedByHub(double seconds) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::uint8_t chunk[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0 && ::recv(fd, chunk, sizeof chunk, 0) <= 0)
                return true;
        }
        return false;
    }
    int fd;
};
