#include "OtherNetwork.h"
#include "OtherUser.h"
#include "PostCounter.h"

#include "QuenraDevice/Testing/RawClient.h"
#include "QuenraDevice/Testing/ServiceFixture.h"

#include <sys/resource.h>

#include <memory>

namespace {

using P = Protocol;

// Lets this process hold `wanted` descriptors (the test holds every connection it makes, the
// daemon, its child, what it serves); false when it may not.
bool HoldDescriptors(rlim_t wanted)
{
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) != 0)
        return false;
    if (descriptors.rlim_cur != RLIM_INFINITY && descriptors.rlim_cur < wanted) {
        descriptors.rlim_cur = std::min<rlim_t>(wanted, descriptors.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    return descriptors.rlim_cur == RLIM_INFINITY || descriptors.rlim_cur >= wanted;
}

// Whether `client` is served: its post comes back to it (a refusal is an acknowledgement
// record and a close).
bool Served(RawClient& client, const std::string& text)
{
    PostCounter reader(client.fd());
    client.sendAck(1, text, "served");
    client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, text);
    return reader.readUntil([&] { return reader.saw(text); });
}

// Whether a process of local user `uid` is served, asked from a child that changes to it.
bool LocalUserServed(uid_t uid, int port)
{
    const pid_t child = ::fork();
    if (child < 0)
        return false;
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
            _exit(2);
        RawClient client(port);
        _exit(Served(client, "served " + std::to_string(uid)) ? 0 : 3);
    }
    int status = 0;
    return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `count` connections from the other network's addresses, taken in turn from the `of` that
// begin at `first`.
void ConnectFrom(const OtherNetwork& network, int port, std::size_t of, std::size_t count,
                 std::vector<std::unique_ptr<Connection>>& held, std::size_t first = 0)
{
    const std::vector<std::string>& from = network.peerAddresses();
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& address = from[first + i % of];
        held.push_back(std::make_unique<Connection>(network.connectFrom(address, port)));
        ASSERT_GE(held.back()->fd, 0) << "no connection from " << address;
    }
}

// However many connections other hosts make, a local user's `qnd list` is served: four
// networks hold most of what each may, then six more come with a few each, 1,100 in all,
// more than the hub serves at once.
TEST_F(ServiceFixture, OtherHostsFillingTheHubLeaveALocalUserItsPlace)
{
    OtherNetwork network(10, 10);
    if (!network.ready())
        GTEST_SKIP() << network.reason();
    if (!HoldDescriptors(4096))
        GTEST_SKIP() << "this process may not open 4096 descriptors";
    // Listening on every address, as a hub that other hosts reach does.
    startService({"QND_ADVERTISE=1", "QND_HOST_PREFIX_V6=64"});
    const std::vector<std::string>& from = network.peerAddresses();
    std::vector<std::unique_ptr<Connection>> held;
    for (std::size_t site = 0; site < from.size(); ++site)
        for (int i = 0; i < (site < 4 ? 224 : 34); ++i) {
            held.push_back(std::make_unique<Connection>(network.connectFrom(from[site], mPort)));
            ASSERT_GE(held.back()->fd, 0) << "no connection from " << from[site];
        }
    ASSERT_EQ(held.size(), 1100u);
    // Accepted after all of those, in the order they came.
    auto [code, list] = qnd({"list", "-w", "5"});
    EXPECT_EQ(code, 0) << "a local user was refused for other hosts' load: " << list;
}

// One local user holds all it may (300 tried), then one other site makes 900 connections from
// thirteen networks: the other hosts come only into what the local users' reserve leaves, so
// root and a second local user are both served.
TEST_F(ServiceFixture, ALocalUsersAndThenAnotherSitesConnectionsLeaveRootAndAnotherUserServed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "other local users' processes need root to change user";
    OtherNetwork network(13, 13);
    if (!network.ready())
        GTEST_SKIP() << network.reason();
    if (!HoldDescriptors(4096))
        GTEST_SKIP() << "this process may not open 4096 descriptors";
    startService({"QND_ADVERTISE=1"});
    const int port = mPort;
    OtherUser local([port](OtherUser& self) {
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 300; ++i)
            clients.push_back(std::make_unique<RawClient>(port));
        // Held once the hub has judged every one: those past its limit are closed.
        std::vector<bool> closed(clients.size());
        std::size_t closes = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEventSeconds);
        while (closes < 300 - 256 && std::chrono::steady_clock::now() < deadline) {
            for (std::size_t i = 0; i < clients.size(); ++i) {
                char chunk[4096];
                ssize_t n = 0;
                while (!closed[i] && (n = ::recv(clients[i]->fd(), chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
                }
                if (!closed[i] && (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))) {
                    closed[i] = true;
                    ++closes;
                }
            }
            ::poll(nullptr, 0, 20);
        }
        self.tell("held " + std::to_string(clients.size() - closes));
        while (!self.stopRequested())
            ::poll(nullptr, 0, 50);
        return 0;
    });
    ASSERT_TRUE(local.started());
    ASSERT_EQ(local.readLine(2 * kEventSeconds), "held 256");
    std::vector<std::unique_ptr<Connection>> held;
    ConnectFrom(network, mPort, 13, 900, held);
    auto [code, list] = qnd({"list", "-w", "5"});
    EXPECT_EQ(code, 0) << "root was refused beside a local user's and another site's connections: " << list;
    EXPECT_TRUE(LocalUserServed(12346, mPort)) << "a second local user was refused";
}

// Other hosts crowding the hub from many addresses: the address that comes last still gets a
// place.
struct Crowd
{
    const char* name;
    int addresses;           // of the other host, the last one the one that comes last
    int networks;            // /64s they are taken from in turn
    int inAnotherSite;       // the last ones in another /48
    std::size_t fromFirst;   // made first, all from the first address
    std::size_t connections; // then taken in turn from the others but the last
    const char* refused;     // what a refusal of the last one means
};

class CrowdedNetworks : public ServiceFixture, public ::testing::WithParamInterface<Crowd>
{
};

TEST_P(CrowdedNetworks, LeaveTheAddressThatComesLastServed)
{
    const Crowd& crowd = GetParam();
    OtherNetwork network(crowd.addresses, crowd.networks, crowd.inAnotherSite);
    if (!network.ready())
        GTEST_SKIP() << network.reason();
    if (!HoldDescriptors(4096))
        GTEST_SKIP() << "this process may not open 4096 descriptors";
    startService({"QND_ADVERTISE=1"});
    std::vector<std::unique_ptr<Connection>> held;
    const std::size_t first = crowd.fromFirst != 0 ? 1 : 0;
    ConnectFrom(network, mPort, 1, crowd.fromFirst, held);
    ConnectFrom(network, mPort, std::size_t(crowd.addresses - 1) - first, crowd.connections, held, first);
    RawClient last(RawClient::Adopt{}, network.connectFrom(network.peerAddresses().back(), mPort));
    ASSERT_TRUE(last.connected());
    EXPECT_TRUE(Served(last, "the last one's post")) << crowd.refused;
}

INSTANTIATE_TEST_SUITE_P(
    OtherHosts, CrowdedNetworks,
    ::testing::Values(
        // Nine addresses of one /64 hold 300 connections between them; a tenth of that /64 comes.
        Crowd{"NineAddressesOfANetwork", 10, 1, 0, 0, 300,
              "an address was refused for nine other addresses of its /64"},
        // One address of a /64 holds 224, then eight fresh ones of it make 4 each; a tenth comes.
        Crowd{"EightFreshAddressesAfterOne", 10, 1, 0, 224, 32,
              "an address was refused for eight fresh addresses of its /64 after a busy one"},
        // Thirteen /64s of one /48 make 900; a host of another /48 comes.
        Crowd{"ThirteenNetworksOfOneSite", 14, 13, 1, 0, 900,
              "a host was refused for another site's connections"}),
    [](const ::testing::TestParamInfo<Crowd>& info) { return std::string(info.param.name); });

} // namespace
