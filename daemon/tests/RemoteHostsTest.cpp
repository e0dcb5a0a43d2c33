// The other hosts the hub serves and their parts: a host's addresses share its owner and split
// its shares; the last connection from an address or a host takes its entry with it.

#include "RemoteHosts.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

namespace {

sockaddr_storage Address(const char* text)
{
    sockaddr_storage storage{};
    auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
    if (::inet_pton(AF_INET6, text, &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
    } else {
        auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
        v4.sin_family = AF_INET;
        EXPECT_EQ(::inet_pton(AF_INET, text, &v4.sin_addr), 1) << text;
    }
    return storage;
}

} // namespace

TEST(RemoteHosts, AHostsAddressesShareItsOwnerAndSplitItsShare)
{
    RemoteHosts hosts(64, 48);
    const RemoteHosts::Place one = hosts.placeOf(Address("2001:db8:1:2::1"), true);
    const RemoteHosts::Place two = hosts.placeOf(Address("2001:db8:1:2::2"), true);
    const RemoteHosts::Place neighbour = hosts.placeOf(Address("2001:db8:1:3::1"), true);
    const RemoteHosts::Place elsewhere = hosts.placeOf(Address("192.0.2.7"), true);
    ASSERT_GE(one.host, RemoteHosts::kFirstHost);
    EXPECT_EQ(one.host, two.host);
    EXPECT_NE(one.address, two.address);
    EXPECT_NE(one.address, one.host);
    // Another /64 of the same /48: another host of the same site.
    EXPECT_NE(neighbour.host, one.host);
    EXPECT_EQ(neighbour.site, one.site);
    EXPECT_EQ(hosts.siteOf(neighbour.host), hosts.siteOf(one.host));
    EXPECT_NE(elsewhere.site, one.site);

    // Two addresses split their host's share; a lone address, a local user or a host itself
    // hold a whole one.
    EXPECT_EQ(hosts.partsOf(one.address), 2u);
    EXPECT_EQ(hosts.partsOf(two.address), 2u);
    EXPECT_EQ(hosts.partsOf(neighbour.address), 1u);
    EXPECT_EQ(hosts.partsOf(1000), 1u);
    EXPECT_EQ(hosts.partsOf(one.host), 1u);

    // Asked again without issuing: the same owners, and none for a place not served.
    const RemoteHosts::Place again = hosts.placeOf(Address("2001:db8:1:2::1"), false);
    EXPECT_EQ(again.host, one.host);
    EXPECT_EQ(again.address, one.address);
    const RemoteHosts::Place unknown = hosts.placeOf(Address("2001:db8:9::1"), false);
    EXPECT_EQ(unknown.host, 0);
    EXPECT_EQ(unknown.address, 0);
    EXPECT_FALSE(unknown.site.empty());

    // The second address's last connection went: the first holds its host's whole share.
    hosts.forgetAddress(two.address);
    EXPECT_EQ(hosts.partsOf(one.address), 1u);
    EXPECT_EQ(hosts.placeOf(Address("2001:db8:1:2::2"), false).address, 0);
    hosts.forgetAddress(one.address);
    hosts.forgetHost(one.host);
    EXPECT_EQ(hosts.siteOf(one.host), "");
    EXPECT_EQ(hosts.placeOf(Address("2001:db8:1:2::1"), false).host, 0);
    // A host served again gets new owners: an owner is never handed to another place.
    const RemoteHosts::Place back = hosts.placeOf(Address("2001:db8:1:2::1"), true);
    EXPECT_NE(back.host, one.host);
    EXPECT_NE(back.address, one.address);

    // A family without hosts has no place.
    sockaddr_storage unix{};
    unix.ss_family = AF_UNIX;
    const RemoteHosts::Place none = hosts.placeOf(unix, true);
    EXPECT_EQ(none.host, 0);
    EXPECT_TRUE(none.site.empty());
}

// A site is never narrower than a host: a site prefix longer than the host prefix counts as
// the host prefix.
TEST(RemoteHosts, ASiteHoldsAtLeastItsHost)
{
    RemoteHosts hosts(48, 64);
    const RemoteHosts::Place one = hosts.placeOf(Address("2001:db8:1:2::1"), true);
    const RemoteHosts::Place other = hosts.placeOf(Address("2001:db8:1:3::1"), true);
    EXPECT_EQ(one.host, other.host);
    EXPECT_EQ(one.site, other.site);
}

TEST(RemoteHosts, IdentitiesAreIssuedOnceAboveEveryProcessId)
{
    RemoteHosts hosts(64, 48);
    int last = 0;
    for (int i = 0; i < 1000; ++i) {
        const int identity = hosts.issueIdentity();
        ASSERT_GE(identity, RemoteHosts::kFirstIdentity);
        ASSERT_GT(identity, last);
        last = identity;
    }
}
