#include "QuenraDevice/ServiceAdvertiser.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

using namespace QuenraDevice;

TEST(ServiceAdvertiser, FakeRecordsStartAndStop)
{
    FakeServiceAdvertiser fake;
    EXPECT_FALSE(fake.stop());
    EXPECT_TRUE(fake.start());
    EXPECT_FALSE(fake.start());
    EXPECT_TRUE(fake.isStarted());
    EXPECT_TRUE(fake.stop());
    EXPECT_TRUE(fake.start());
    EXPECT_EQ(fake.startCount(), 2);
    EXPECT_EQ(fake.stopCount(), 1);
}

TEST(ServiceAdvertiser, WithoutAvahiDaemonAdvertisingDoesNoHarm)
{
    // No system bus at all, so certainly no avahi-daemon, whatever the machine runs.
    std::string folder = (std::filesystem::temp_directory_path() / "qnd-advertise-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + folder + "/no-bus-here").c_str(), 1);

    AvahiServiceAdvertiser advertiser(5454);
    EXPECT_EQ(advertiser.serviceType(), "_qndovertcp._tcp");
    EXPECT_EQ(advertiser.port(), 5454);
    // Start and stop repeat across sleep cycles; twice in a row is harmless.
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_TRUE(advertiser.start());
        EXPECT_FALSE(advertiser.start());
        EXPECT_TRUE(advertiser.isStarted());
        EXPECT_FALSE(advertiser.isPublished());
        EXPECT_TRUE(advertiser.stop());
        EXPECT_FALSE(advertiser.stop());
        EXPECT_FALSE(advertiser.isStarted());
    }
    // Destroyed while started: stops by itself.
    {
        AvahiServiceAdvertiser started(5454);
        EXPECT_TRUE(started.start());
    }
    std::filesystem::remove_all(folder);
}
