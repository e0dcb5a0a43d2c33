/*
 * Tests AvahiServiceAdvertiser in three system-bus situations: no bus at all, a private bus with
 * no Avahi daemon, and a private bus served by FakeAvahiDaemon. Each test first points libdbus's
 * system bus at its address with useAsSystemBus and only then creates advertisers. FakeAvahiDaemon
 * runs on the test thread and answers bus calls only inside serveUntil, so each wait for
 * isPublished goes through it. The fake records committed services, the committer's unique name
 * and a settable number of collisions, so the tests can see a registration, its withdrawal,
 * renaming after a collision and registering again after the daemon restarts.
 */
#include "QuenraDevice/ServiceAdvertiser.h"
#include "ServicesTestSupport.h"
#include "qnd/common/SdBus.h"

#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

using namespace QuenraDevice;
using QuenraDeviceTest::PrivateBus;
using QuenraDeviceTest::TempFolder;

namespace {

// Makes `address` the system bus of this process. The bus library keeps the address
// it first read for the life of the process; shutting it down (no connection is
// open between tests) makes it read the new one.
void useAsSystemBus(const std::string& address)
{
    // Overwrite is on, so the address left by an earlier test is replaced.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    dbus_shutdown();
}

// Start and stop repeat across sleep cycles; each twice in a row is harmless, and the
// advertiser may be destroyed while started.
void cycleWithoutAvahiDaemon()
{
    AvahiServiceAdvertiser advertiser(5454);
    EXPECT_EQ(advertiser.serviceType(), "_qndovertcp._tcp");
    EXPECT_EQ(advertiser.port(), 5454);
    // Three cycles show that start and stop repeat; isPublished stays false because nothing on the
    // bus answers.
    for (int cycle = 0; cycle < 3; ++cycle) {
        EXPECT_TRUE(advertiser.start());
        EXPECT_FALSE(advertiser.start());
        EXPECT_TRUE(advertiser.isStarted());
        EXPECT_FALSE(advertiser.isPublished());
        EXPECT_TRUE(advertiser.stop());
        EXPECT_FALSE(advertiser.stop());
        EXPECT_FALSE(advertiser.isStarted());
    }
    AvahiServiceAdvertiser started(5454);
    EXPECT_TRUE(started.start());
}

// Enough of avahi-daemon's bus interface for one service: server state, host name and
// entry groups that record what is added and report themselves established on commit.
class FakeAvahiDaemon
{
public:
    // The fields of one AddService call as recorded.
    struct Service
    {
        std::string name;
        std::string type;
        unsigned port;
    };

    // Any failing step leaves mReady false, which the tests assert on.
    explicit FakeAvahiDaemon(const std::string& address)
    {
        if (qnd::OpenSdBusAt(address, mBus) < 0)
            return;
        sd_bus* bus = mBus.get();
        // A fallback on "/" sends every object path to the handler, including group paths made up
        // at run time such as /Client1/EntryGroup1.
        if (sd_bus_add_fallback(bus, nullptr, "/", __message, this) < 0)
            return;
        mReady = sd_bus_request_name(bus, "org.freedesktop.Avahi", 0) >= 0;
    }
    // Its last answers delivered before the bus goes.
    ~FakeAvahiDaemon()
    {
        if (mBus)
            sd_bus_flush(mBus.get());
    }

    bool ready() const { return mReady; }
    // Serves the bus until `done` answers true; false when that takes too long.
    bool serveUntil(const std::function<bool()>& done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            // Drains every queued message before checking done, so answers already sent are seen
            // in the same round.
            while (sd_bus_process(mBus.get(), nullptr) > 0) {
            }
            if (done())
                return true;
            pollfd watch{sd_bus_get_fd(mBus.get()), POLLIN, 0};
            // Waits at most 50 ms for more input, so the 10-second deadline is checked often.
            poll(&watch, 1, 50);
        }
        return false;
    }

    bool isOnTheBus(const std::string& uniqueName)
    {
        // has stays 0 when the call fails, so a failed query reads as "not on the bus".
        sd_bus_message* rawReply = nullptr;
        int has = 0;
        const int called = sd_bus_call_method(mBus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", nullptr, &rawReply, "s",
                                              uniqueName.c_str());
        const qnd::SdBusMessage reply(rawReply);
        if (called >= 0)
            sd_bus_message_read(reply.get(), "b", &has);
        return has != 0;
    }

    std::vector<Service> committed; // services of committed groups, in order
    std::string groupOwner;         // the bus name of the last committer
    // Number of upcoming AddService calls to answer with CollisionError; each such call uses one.
    int collisionsToAnswer = 0;

private:
    static int __message(sd_bus_message* message, void* context, sd_bus_error* error)
    {
        auto* self = static_cast<FakeAvahiDaemon*>(context);
        // sd_bus_message_get_path is copied into a std::string before any reply is built.
        const std::string path = sd_bus_message_get_path(message);
        if (sd_bus_message_is_method_call(message, "org.freedesktop.Avahi.Server", "GetAPIVersion"))
            return sd_bus_reply_method_return(message, "u", 0x0203u);
        if (sd_bus_message_is_method_call(message, "org.freedesktop.Avahi.Server", "GetState"))
            return sd_bus_reply_method_return(message, "i", 2); // running
        if (sd_bus_message_is_method_call(message, "org.freedesktop.Avahi.Server", "GetHostName"))
            return sd_bus_reply_method_return(message, "s", "testhost");
        if (sd_bus_message_is_method_call(message, "org.freedesktop.Avahi.Server", "EntryGroupNew")) {
            // The counter is incremented first, so the first group is EntryGroup1.
            const std::string group = "/Client1/EntryGroup" + std::to_string(++self->mGroupCount);
            return sd_bus_reply_method_return(message, "o", group.c_str());
        }
        const char* kGroup = "org.freedesktop.Avahi.EntryGroup";
        // Every group reports state 0, whatever has been added or committed.
        if (sd_bus_message_is_method_call(message, kGroup, "GetState"))
            return sd_bus_reply_method_return(message, "i", 0); // uncommitted
        if (sd_bus_message_is_method_call(message, kGroup, "IsEmpty"))
            return sd_bus_reply_method_return(message, "b", static_cast<int>(self->mAdded.empty()));
        if (sd_bus_message_is_method_call(message, kGroup, "AddService")) {
            int interface = 0, protocol = 0;
            unsigned flags = 0;
            const char *name = nullptr, *type = nullptr, *domain = nullptr, *host = nullptr;
            uint16_t port = 0;
            const int read = sd_bus_message_read(message, "iiussssq", &interface, &protocol, &flags, &name,
                                                 &type, &domain, &host, &port);
            if (read < 0)
                return read;
            // A collision is answered before anything is recorded, so the refused name never
            // reaches mAdded or committed.
            if (self->collisionsToAnswer > 0) {
                --self->collisionsToAnswer;
                return sd_bus_reply_method_errorf(message, "org.freedesktop.Avahi.CollisionError", "taken");
            }
            self->mAdded.push_back({name, type, port});
            return sd_bus_reply_method_return(message, "");
        }
        if (sd_bus_message_is_method_call(message, kGroup, "Commit")) {
            // The Commit reply is queued before the StateChanged signal, so the committer gets its
            // answer first.
            const int replied = sd_bus_reply_method_return(message, "");
            self->committed.insert(self->committed.end(), self->mAdded.begin(), self->mAdded.end());
            self->mAdded.clear();
            // The sender's unique name, kept so the test can later watch that client leave the
            // bus.
            self->groupOwner = sd_bus_message_get_sender(message);
            // Entry group signals go to the group's owner alone.
            sd_bus_message* rawSignal = nullptr;
            const int made =
                sd_bus_message_new_signal(self->mBus.get(), &rawSignal, path.c_str(), kGroup, "StateChanged");
            const qnd::SdBusMessage signal(rawSignal);
            // The signal goes out only if every step succeeds; otherwise the advertiser is never
            // told of success and serveUntil runs to its deadline.
            if (made >= 0 &&
                sd_bus_message_append(signal.get(), "is", 2, "org.freedesktop.Avahi.Success") >= 0 &&
                sd_bus_message_set_destination(signal.get(), sd_bus_message_get_sender(message)) >= 0)
                sd_bus_send(self->mBus.get(), signal.get(), nullptr);
            return replied;
        }
        if (sd_bus_message_is_method_call(message, kGroup, "Reset")) {
            self->mAdded.clear();
            return sd_bus_reply_method_return(message, "");
        }
        if (sd_bus_message_is_method_call(message, kGroup, "Free"))
            return sd_bus_reply_method_return(message, "");
        (void)error;
        return 0;
    }

    qnd::SdBus mBus;
    bool mReady = false;
    int mGroupCount = 0;
    // Services added to the current group and not yet committed.
    std::vector<Service> mAdded;
};

} // namespace

TEST(ServiceAdvertiser, FakeRecordsStartAndStop)
{
    FakeServiceAdvertiser fake;
    EXPECT_FALSE(fake.stop());
    EXPECT_TRUE(fake.start());
    EXPECT_FALSE(fake.start());
    EXPECT_TRUE(fake.isStarted());
    EXPECT_TRUE(fake.stop());
    // A start after a stop counts again; the refused start does not, so three calls give a count
    // of 2.
    EXPECT_TRUE(fake.start());
    EXPECT_EQ(fake.startCount(), 2);
    EXPECT_EQ(fake.stopCount(), 1);
}

TEST(ServiceAdvertiser, WithoutSystemBusAdvertisingDoesNoHarm)
{
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    // The path is inside an empty temporary folder, so no socket exists there.
    useAsSystemBus("unix:path=" + folder.path() + "/no-bus-here");
    cycleWithoutAvahiDaemon();
}

TEST(ServiceAdvertiser, WithoutAvahiDaemonOnTheBusAdvertisingDoesNoHarm)
{
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    useAsSystemBus(bus.address());
    cycleWithoutAvahiDaemon();
}

TEST(ServiceAdvertiser, RegistersTheHubWithAvahiDaemonAndWithdrawsIt)
{
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    useAsSystemBus(bus.address());
    FakeAvahiDaemon avahi(bus.address());
    ASSERT_TRUE(avahi.ready());

    AvahiServiceAdvertiser advertiser(6123);
    ASSERT_TRUE(advertiser.start());
    // Serving is needed here because the fake answers only while serveUntil runs.
    ASSERT_TRUE(avahi.serveUntil([&] { return advertiser.isPublished(); }));
    ASSERT_EQ(avahi.committed.size(), 1u);
    // The service name is the one GetHostName returned.
    EXPECT_EQ(avahi.committed[0].name, "testhost");
    EXPECT_EQ(avahi.committed[0].type, "_qndovertcp._tcp");
    EXPECT_EQ(avahi.committed[0].port, 6123u);

    // Withdrawn on stop: avahi-daemon drops the groups of a client that leaves the bus.
    const std::string owner = avahi.groupOwner;
    // The owner is read before stop, since the advertiser's bus name is what should disappear.
    ASSERT_FALSE(owner.empty());
    EXPECT_TRUE(advertiser.stop());
    EXPECT_FALSE(advertiser.isPublished());
    ASSERT_TRUE(avahi.serveUntil([&] { return !avahi.isOnTheBus(owner); }));

    // A new start (after a wake) registers again, under a new name when another
    // machine has taken the host name meanwhile.
    avahi.collisionsToAnswer = 1;
    ASSERT_TRUE(advertiser.start());
    ASSERT_TRUE(avahi.serveUntil([&] { return advertiser.isPublished(); }));
    ASSERT_EQ(avahi.committed.size(), 2u);
    // One collision is answered, so the second AddService call is expected under "testhost #2".
    EXPECT_EQ(avahi.committed[1].name, "testhost #2");
    EXPECT_EQ(avahi.committed[1].port, 6123u);
}

TEST(ServiceAdvertiser, AdvertisesAgainAfterAvahiDaemonRestarts)
{
    PrivateBus bus;
    if (bus.address().empty())
        GTEST_SKIP() << "dbus-daemon cannot be started here";
    useAsSystemBus(bus.address());

    // The advertiser is declared outside the block so it outlives the first daemon.
    AvahiServiceAdvertiser advertiser(6124);
    {
        FakeAvahiDaemon first(bus.address());
        ASSERT_TRUE(first.ready());
        ASSERT_TRUE(advertiser.start());
        ASSERT_TRUE(first.serveUntil([&] { return advertiser.isPublished(); }));
    }
    // The daemon has gone: the advertiser notices on its own thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Plain polling: no fake is being served now, and the advertiser has to notice the loss by
    // itself.
    while (advertiser.isPublished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(advertiser.isPublished());

    FakeAvahiDaemon second(bus.address());
    ASSERT_TRUE(second.ready());
    // No new start call is made: the advertiser is expected to find the second daemon on its own,
    // and second.committed holds only that daemon's records.
    ASSERT_TRUE(second.serveUntil([&] { return advertiser.isPublished(); }));
    ASSERT_EQ(second.committed.size(), 1u);
    EXPECT_EQ(second.committed[0].port, 6124u);
    EXPECT_TRUE(advertiser.stop());
}
