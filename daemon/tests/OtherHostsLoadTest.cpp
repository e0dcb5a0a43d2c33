#include "OtherNetwork.h"

#include "QuenraDevice/Testing/ServiceFixture.h"

#include <sys/resource.h>

#include <memory>

namespace {

// However many connections other hosts make, a local user's `qnd list` is served: four
// networks hold most of what each may, then six more come with a few each, 1,100 in all,
// more than the hub serves at once.
TEST_F(ServiceFixture, OtherHostsFillingTheHubLeaveALocalUserItsPlace)
{
    OtherNetwork network(10, 10);
    if (!network.ready())
        GTEST_SKIP() << network.reason();
    // The test holds every connection it makes, the daemon (its child) what it serves.
    rlimit descriptors{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &descriptors), 0);
    if (descriptors.rlim_cur != RLIM_INFINITY && descriptors.rlim_cur < 4096) {
        descriptors.rlim_cur = std::min<rlim_t>(4096, descriptors.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    if (descriptors.rlim_cur != RLIM_INFINITY && descriptors.rlim_cur < 4096)
        GTEST_SKIP() << "this process may open only " << descriptors.rlim_cur << " descriptors";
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

} // namespace
