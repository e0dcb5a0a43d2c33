// Hub clients on other hosts: an identity of the hub's, and one user's shares for each other
// host (an IPv6 network by its prefix), split between its addresses.

#include "DeviceServerFixture.h"
#include "OtherNetwork.h"
#include "PostCounter.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RawClient.h"

#include <arpa/inet.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

using P = Protocol;

// A hub that serves clients on other hosts.
HubOptions RemoteOptions()
{
    HubOptions options = Hub::Options();
    options.remoteClients = true;
    return options;
}

// A connection whose peer the kernel does not know here (another host) gets an identity of
// the hub's, above every local process id, unique per connection, answered to it as an
// acknowledgement record. What it claims (the daemon's process id, another connection's
// identity, being a plug-in) counts for nothing; it may post commands and messages only.
TEST_F(DeviceServerTest, ClientsOnOtherHostsGetAnIdentityOfTheHubs)
{
    HubOptions options = RemoteOptions();
    options.daemonProcessId = getpid();
    options.procRoot = "/nonexistent"; // no peer is found here: every one is on another host
    Hub hub(options);
    RawClient first(hub.port()), second(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(3));
    // Written to once acknowledged (the hub answers a client on another host with its identity).
    watcher.sendAck(1, "1-watcher", "watcher");
    auto identity = watcher.receive(30);
    ASSERT_TRUE(identity);
    ASSERT_EQ(identity->GetType(), P::kProtocolTypeAck);

    auto answer = [](RawClient& client) {
        qnd::protocol::Acknowledgement record;
        auto packet = client.receive();
        if (!packet || packet->GetType() != P::kProtocolTypeAck ||
            qnd::protocol::ParseAcknowledgement(packet->GetData(), packet->GetDataLength(), record) !=
                qnd::protocol::AcknowledgementError::None)
            record.processId = -1;
        return record;
    };
    const std::string daemonPid = std::to_string(getpid());
    first.sendAck(ConnectionIdentity::kPluginClientType, daemonPid + "-posing", "/sys/devices/usb1/1-2");
    const auto one = answer(first);
    ASSERT_GE(one.processId, RemoteHosts::kFirstIdentity);
    EXPECT_EQ(one.processIdentifier, std::to_string(one.processId) + "-posing");
    EXPECT_EQ(one.clientType, ConnectionIdentity::kOrdinaryClientType);
    // The other connection announces the first one's identifier: it gets its own.
    second.sendAck(1, one.processIdentifier, "second");
    const auto two = answer(second);
    ASSERT_GE(two.processId, RemoteHosts::kFirstIdentity);
    EXPECT_NE(two.processId, one.processId);
    EXPECT_EQ(two.processIdentifier, std::to_string(two.processId) + "-posing");
    // Acknowledging again keeps the identity.
    first.sendAck(1, daemonPid + "-posing", "again");
    EXPECT_EQ(answer(first).processId, one.processId);

    for (std::uint32_t kind : {P::kProtocolNotificationStatus, P::kProtocolNotificationResponse,
                               P::kProtocolNotificationDeviceClose, P::kProtocolNotificationCommand,
                               P::kProtocolNotificationMessage})
        first.sendPacket(3, P::kProtocolTypePost, kind, "from first");
    // A command it could not read is another user's (its own identity's) only: the watcher
    // gets the message alone, the sender its own command back.
    auto packet = watcher.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetNotification(), P::kProtocolNotificationMessage);
    EXPECT_EQ(packet->GetProcessID(), static_cast<unsigned>(one.processId));
    for (std::uint32_t kind : {P::kProtocolNotificationCommand, P::kProtocolNotificationMessage}) {
        auto own = first.receive();
        ASSERT_TRUE(own);
        EXPECT_EQ(own->GetNotification(), kind);
        EXPECT_EQ(own->GetProcessID(), static_cast<unsigned>(one.processId));
    }
    EXPECT_TRUE(hub.manager().snapshot().empty()) << "bound as a plug-in";

    first.close();
    ASSERT_TRUE(hub.waitForClients(2));
    EXPECT_EQ(hub.manager().snapshot(), (std::vector<std::string>{"client gone " + one.processIdentifier}));
}

// True when the hub closed `client`'s connection within `seconds` (what it sent before is read
// and dropped).
bool ClosedByHub(RawClient& client, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint8_t chunk[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) > 0 && ::recv(client.fd(), chunk, sizeof chunk, 0) <= 0)
            return true;
    }
    return false;
}

// Every connection from one other host counts against one owner, however many it makes:
// its connections and the bytes it holds in the hub are one user's share.
TEST_F(DeviceServerTest, ConnectionsFromOneOtherHostShareOneUsersShares)
{
    HubOptions options = RemoteOptions();
    options.procRoot = "/nonexistent"; // no peer is found here: all come from one other host
    options.maxClientsPerUser = 3;
    options.userQueueLimit = 1024 * 1024;
    Hub hub(options);
    RawClient first(hub.port()), second(hub.port()), watcher(hub.port());
    ASSERT_TRUE(hub.waitForClients(3));
    // Written to once acknowledged (the hub answers a client on another host with its identity).
    watcher.sendAck(1, "1-watcher", "watcher");
    auto identity = watcher.receive(30);
    ASSERT_TRUE(identity);
    ASSERT_EQ(identity->GetType(), P::kProtocolTypeAck);

    // A fourth connection from there is refused, and told why.
    RawClient fourth(hub.port());
    auto refusal = fourth.receive();
    ASSERT_TRUE(refusal) << "a fourth connection of one host was served";
    qnd::protocol::Acknowledgement record;
    ASSERT_EQ(qnd::protocol::ParseAcknowledgement(refusal->GetData(), refusal->GetDataLength(), record),
              qnd::protocol::AcknowledgementError::None);
    EXPECT_TRUE(qnd::protocol::IsRefusal(record));
    EXPECT_NE(record.name.find("QND_MAX_CLIENTS_PER_USER"), std::string::npos) << record.name;
    EXPECT_TRUE(ClosedByHub(fourth, 10));

    // Two connections each hold most of the limit's worth of a packet still coming: together
    // they pass it, and the one whose read did is dropped.
    const std::string payload(700 * 1024, 'p');
    const std::vector<std::uint8_t> packet =
        RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, payload, 0);
    const std::size_t held = 600 * 1024;
    first.write(packet.data(), held);
    second.write(packet.data(), held);
    RawClient* survivor = nullptr;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!survivor && std::chrono::steady_clock::now() < deadline) {
        if (ClosedByHub(first, 0.05))
            survivor = &second;
        else if (ClosedByHub(second, 0.05))
            survivor = &first;
    }
    ASSERT_TRUE(survivor) << "one host held twice its user's share";
    // The other one's packet is within the share: it is relayed once complete.
    survivor->write(packet.data() + held, packet.size() - held);
    auto relayed = watcher.receive(30);
    ASSERT_TRUE(relayed);
    EXPECT_EQ(relayed->GetDataLength(), payload.size());
}

sockaddr_storage Address(const char* text)
{
    sockaddr_storage storage{};
    if (std::strchr(text, ':')) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
        v6.sin6_family = AF_INET6;
        EXPECT_EQ(::inet_pton(AF_INET6, text, &v6.sin6_addr), 1) << text;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    }
    return storage;
}

// Another host is one host by its IPv4 address, by its network's prefix in IPv6 (it makes up
// addresses in its /64 at will), and by its IPv4 address when that comes mapped into IPv6.
TEST(RemoteHostKey, OneHostPerIPv4AddressAndPerIPv6Prefix)
{
    struct Case
    {
        const char* one;
        const char* other;
        unsigned prefix;
        bool sameHost;
    };
    const Case cases[] = {
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:1234:5678:9abc", 64, true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", 64, false},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", 56, true},
        {"2001:db8:1:2::1", "2001:db8:1:2::2", 128, false},
        {"2001:db8:1:2::1", "2001:db8:1:2::1", 128, true},
        {"2001:db8:1:2:8000::", "2001:db8:1:2::", 65, false},
        {"2001:db8:1:2:4000::", "2001:db8:1:2::", 65, true},
        {"::ffff:192.0.2.7", "192.0.2.7", 64, true},
        {"::ffff:192.0.2.7", "::ffff:192.0.2.8", 64, false},
        {"192.0.2.7", "192.0.2.8", 64, false},
        {"::ffff:192.0.2.7", "::ffff:c000:208", 0, false},
        {"2001:db8::1", "2400:cb00::1", 0, true},
    };
    for (const Case& c : cases) {
        const std::string one = RemoteHosts::HostKey(Address(c.one), c.prefix);
        const std::string other = RemoteHosts::HostKey(Address(c.other), c.prefix);
        EXPECT_FALSE(one.empty());
        EXPECT_EQ(one == other, c.sameHost) << c.one << " and " << c.other << " /" << c.prefix;
    }
    // An IPv4 host is never the same as an IPv6 one whose first bytes look alike.
    EXPECT_NE(RemoteHosts::HostKey(Address("192.0.2.7"), 32),
              RemoteHosts::HostKey(Address("c000:207::"), 32));
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    EXPECT_EQ(RemoteHosts::HostKey(unix, 64), "");
}

// Another host that connects from several IPv6 addresses of its /64 is one host: its
// connections and the bytes it holds in the hub are one user's share.
TEST(OtherHostsByPrefix, AddressesOfOneIPv6NetworkShareOneHostsShares)
{
    OtherNetwork network(4);
    if (!network.ready())
        GTEST_SKIP() << network.reason();
    HubOptions options = RemoteOptions();
    options.maxClientsPerUser = 3;
    options.userQueueLimit = 1024 * 1024;
    Hub hub(options, network.hostAddress().c_str());
    const std::vector<std::string>& from = network.peerAddresses();
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < 3; ++i) {
        connections.push_back(std::make_unique<Connection>(network.connectFrom(from[i], hub.port())));
        ASSERT_GE(connections.back()->fd, 0) << "no connection from " << from[i];
    }
    ASSERT_TRUE(hub.waitForClients(3));

    // A fourth, from a fourth address, is refused and closed.
    Connection fourth(network.connectFrom(from[3], hub.port()));
    ASSERT_GE(fourth.fd, 0);
    EXPECT_TRUE(fourth.closedByHub(kEventSeconds))
        << "a fourth address of one /64 was served as another host";
    EXPECT_TRUE(hub.waitForClients(3));

    // Two connections, from two addresses, each hold most of the limit's worth of a packet
    // still coming: together they pass it, and the one whose read did is dropped.
    const std::string payload(700 * 1024, 'p');
    const std::vector<std::uint8_t> packet =
        RawClient::Packet(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, payload, 0);
    const std::size_t held = 600 * 1024;
    connections[0]->write(packet.data(), held);
    connections[1]->write(packet.data(), held);
    bool dropped = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEventSeconds);
    while (!dropped && std::chrono::steady_clock::now() < deadline)
        dropped = connections[0]->closedByHub(0.05) || connections[1]->closedByHub(0.05);
    EXPECT_TRUE(dropped) << "one host held twice its user's share from two addresses of its /64";
}

// Posts `text` as a message on `client` and waits for the hub to relay it back, reading past
// what others post meanwhile without keeping large posts; false once the hub ends the
// connection or within kEventSeconds. `reader` counts the notices that the client is past its
// share.
bool Echoed(RawClient& client, PostCounter& reader, const std::string& text)
{
    client.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, text);
    return reader.readUntil([&] { return reader.saw(text); });
}

// The addresses of one network are its machines: one holding all it may of the network's
// connections leaves each of the others a place.
TEST(OtherHostsByPrefix, AnAddressIsServedBesideANeighbourHoldingItsNetworksConnections)
{
    OtherNetwork network(2);
    if (!network.ready())
        GTEST_SKIP() << network.reason();
    HubOptions options = RemoteOptions();
    Hub hub(options, network.hostAddress().c_str());
    const std::vector<std::string>& from = network.peerAddresses();
    std::vector<std::unique_ptr<Connection>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<Connection>(network.connectFrom(from[0], hub.port())));
        ASSERT_GE(idle.back()->fd, 0) << "no connection from " << from[0];
    }
    // Accepted after all of those, in the order they came.
    RawClient neighbour(RawClient::Adopt{}, network.connectFrom(from[1], hub.port()));
    ASSERT_TRUE(neighbour.connected());
    neighbour.sendAck(1, "1-neighbour", "neighbour");
    PostCounter reader(neighbour.fd());
    EXPECT_TRUE(Echoed(neighbour, reader, "the neighbour's post"))
        << "an address was refused for the connections of another address of its /64";
}

// One address of a network that posts far past the network's byte share spends its own part
// of it: another address's posts are all relayed meanwhile.
TEST(OtherHostsByPrefix, ANeighboursFloodLeavesAnAddressItsPosts)
{
    OtherNetwork network(2);
    if (!network.ready())
        GTEST_SKIP() << network.reason();
    HubOptions options = RemoteOptions();
    Hub hub(options, network.hostAddress().c_str());
    const std::vector<std::string>& from = network.peerAddresses();
    RawClient neighbour(RawClient::Adopt{}, network.connectFrom(from[1], hub.port()));
    ASSERT_TRUE(neighbour.connected());
    neighbour.sendAck(1, "1-neighbour", "neighbour");
    ASSERT_TRUE(hub.waitForClients(1));

    // 64 MiB a second in posts of 1 MiB, four times the network's byte share, reading its own
    // copies as they come. Past its share the hub discards what it sends and may end its
    // connection: it connects again from the same address and goes on.
    std::atomic<bool> flooding{true};
    std::atomic<int> posted{0};
    std::thread flood([&] {
        const std::vector<std::uint8_t> post = RawClient::Packet(
            3, P::kProtocolTypePost, P::kProtocolNotificationMessage, std::string(1024 * 1024, 'f'), 0);
        std::vector<std::uint8_t> chunk(64 * 1024);
        auto next = std::chrono::steady_clock::now();
        while (flooding) {
            Connection flooder(network.connectFrom(from[0], hub.port()));
            std::size_t sent = 0;
            while (flooding && flooder.fd >= 0) {
                pollfd p{flooder.fd, POLLIN | POLLOUT, 0};
                if (::poll(&p, 1, 50) <= 0)
                    continue;
                if ((p.revents & POLLIN) && ::recv(flooder.fd, chunk.data(), chunk.size(), MSG_DONTWAIT) == 0)
                    break;
                if (p.revents & (POLLERR | POLLHUP))
                    break;
                if (!(p.revents & POLLOUT))
                    continue;
                const ssize_t n =
                    ::send(flooder.fd, post.data() + sent, post.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    break;
                sent += n > 0 ? std::size_t(n) : 0;
                if (sent == post.size()) {
                    sent = 0;
                    ++posted;
                    next += std::chrono::microseconds(1000000 / 64);
                    std::this_thread::sleep_until(next);
                }
            }
        }
    });
    // Three seconds of the network's share sent: whichever address sent it is past its part.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEventSeconds);
    while (posted < 48 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(posted, 48) << "the flood did not get its posts out";

    PostCounter reader(neighbour.fd());
    int answered = 0;
    // Each waits for the one before: past the first lost, the rest tell nothing more.
    while (answered < 20 && Echoed(neighbour, reader, "echo " + std::to_string(answered)))
        ++answered;
    flooding = false;
    flood.join();
    EXPECT_EQ(answered, 20) << "a neighbour's flood cost an address its own posts";
    EXPECT_EQ(reader.notices, 0u) << "an address was told it is past a share it did not spend";
}

// With advertising off the hub issues no identity: such a peer keeps process id 0.
TEST_F(DeviceServerTest, WithoutRemoteClientsAnUnknownPeerStaysUnverified)
{
    HubOptions options = Hub::Options();
    options.procRoot = "/nonexistent";
    Hub hub(options);
    RawClient peer(hub.port());
    ASSERT_TRUE(hub.waitForClients(1));
    peer.sendAck(1, "peer-id", "peer");
    peer.sendPacket(3, P::kProtocolTypePost, P::kProtocolNotificationMessage, "m");
    // Told that it is refused, never given an identity; what it posts travels unverified.
    auto answer = peer.receive();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->GetType(), P::kProtocolTypeAck);
    qnd::protocol::Acknowledgement record;
    ASSERT_EQ(qnd::protocol::ParseAcknowledgement(answer->GetData(), answer->GetDataLength(), record),
              qnd::protocol::AcknowledgementError::None);
    EXPECT_TRUE(qnd::protocol::IsRefusal(record)) << record.processId;
    auto packet = peer.receive();
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetType(), P::kProtocolTypePost);
    EXPECT_EQ(packet->GetProcessID(), 0u);
}

} // namespace
