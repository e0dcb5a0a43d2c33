/*
 * Checks that the fake advertiser counts starts and stops, and that AvahiServiceAdvertiser starts
 * and stops without harm when nothing on the system bus can publish it. DBUS_SYSTEM_BUS_ADDRESS is
 * pointed first at a socket path that does not exist in a temporary folder, then at a private bus
 * started for the test. Both real cases share cycleWithoutAvahiDaemon: start and stop return true
 * only when they change the state, and the service is never published.
 */
#include "QuenraDevice/ServiceAdvertiser.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace QuenraDevice;
using QuenraDeviceTest::PrivateBus;
using QuenraDeviceTest::TempFolder;

namespace {

// Start and stop repeat across sleep cycles; each twice in a row is harmless, and the
// advertiser may be destroyed while started.
void cycleWithoutAvahiDaemon()
{
    AvahiServiceAdvertiser advertiser(5454);
    EXPECT_EQ(advertiser.serviceType(), "_qndovertcp._tcp");
    EXPECT_EQ(advertiser.port(), 5454);
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_TRUE(advertiser.start());
        // A repeated start or stop in the same state returns false. Three cycles show the
        // advertiser returns cleanly to stopped each time.
        EXPECT_FALSE(advertiser.start());
        EXPECT_TRUE(advertiser.isStarted());
        // With no daemon reachable, the advertiser counts as started yet is never published.
        EXPECT_FALSE(advertiser.isPublished());
        EXPECT_TRUE(advertiser.stop());
        EXPECT_FALSE(advertiser.stop());
        EXPECT_FALSE(advertiser.isStarted());
    }
    AvahiServiceAdvertiser started(5454);
    EXPECT_TRUE(started.start());
}

} // namespace

TEST(ServiceAdvertiser, FakeRecordsStartAndStop)
{
    FakeServiceAdvertiser fake;
    // A stop before any start returns false and is not counted, so stopCount ends at 1 after the
    // one real stop.
    EXPECT_FALSE(fake.stop());
    EXPECT_TRUE(fake.start());
    EXPECT_FALSE(fake.start());
    EXPECT_TRUE(fake.isStarted());
    EXPECT_TRUE(fake.stop());
    EXPECT_TRUE(fake.start());
    EXPECT_EQ(fake.startCount(), 2);
    EXPECT_EQ(fake.stopCount(), 1);
}

TEST(ServiceAdvertiser, WithoutSystemBusAdvertisingDoesNoHarm)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // Overwriting with 1 makes the bus address name a socket path that does not exist. The
    // variable stays set for the rest of the process.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder.path() + "/no-bus-here").c_str(), 1);
    cycleWithoutAvahiDaemon();
}

TEST(ServiceAdvertiser, WithoutAvahiDaemonOnTheBusAdvertisingDoesNoHarm)
{
    PrivateBus bus;
    // An empty address means PrivateBus could not start the daemon or read its address.
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    cycleWithoutAvahiDaemon();
}
